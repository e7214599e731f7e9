#include "providers/app_controller.h"

#include "core/api/api_client.h"
#include "core/api/api_exception.h"
#include "core/storage/session_storage.h"
#include "services/zavo_repository.h"

#include <QMetaEnum>

#include <array>
#include <chrono>

namespace vant {

namespace {

using namespace std::chrono_literals;

// Pauses between background reads of the subscription after a failure; then it waits for
// the window to be shown again or the subscription pane to be opened.
constexpr std::array<std::chrono::milliseconds, 6> refetchBackoff{2s, 5s, 10s, 20s, 40s, 60s};
// Pauses between reads of the subscription after a payment that has not taken effect yet.
constexpr std::array<std::chrono::milliseconds, 5> paymentFollowUp{2s, 3s, 5s, 10s, 10s};

const QString connectionLostText = QStringLiteral("Соединение прервано");
const QString recoveringText = QStringLiteral("Восстанавливаем соединение…");
const QString recoveredText = QStringLiteral("Соединение восстановлено");
const QString activatedText = QStringLiteral("Подписка активирована");
const QString paymentNotConfirmedText =
    QStringLiteral("Оплата пока не подтверждена. Проверьте статус подписки позже.");

// The backend's word that the session is invalid.
bool rejectsSession(const ApiException& e)
{
    return e.statusCode() == 401 || e.statusCode() == 403;
}

}  // namespace

QString toString(AppBootstrapState state)
{
    return QStringLiteral("AppBootstrapState.")
           + QString::fromLatin1(QMetaEnum::fromType<AppBootstrapState>().valueToKey(int(state)));
}

AppController::AppController(ApiClient& apiClient, ZavoRepository& repository, SessionStorage& storage,
                             VpnService& vpn, Delay delay, QObject* parent)
    : QObject(parent), _apiClient(apiClient), _repository(repository), _storage(storage), _vpn(vpn),
      _delay(std::move(delay))
{
    _vpnListener = QObject::connect(&_vpn, &VpnService::stateChanged, this, &AppController::_notify,
                                    Qt::DirectConnection);
    QObject::connect(&_vpn, &VpnService::connectionLost, this, [this] { announce(connectionLostText); });
    QObject::connect(&_vpn, &VpnService::recoveryStarted, this, [this] { announce(recoveringText); });
    QObject::connect(&_vpn, &VpnService::recovered, this, [this] { announce(recoveredText); });
    QObject::connect(&_vpn, &VpnService::recoveryFailed, this,
                     [this] { announce(_vpn.errorMessage().value_or(QString())); });
}

AppController::~AppController()
{
    QObject::disconnect(_vpnListener);
    _lifetime.end();
}

VpnConnectionState AppController::vpnState() const { return _vpn.state(); }

std::optional<QString> AppController::vpnError() const { return _vpn.errorMessage(); }

bool AppController::vpnRecovering() const { return _vpn.recovering(); }

QDateTime AppController::subscriptionEndsAt() const
{
    return _subscription && _subscription->endsAt ? *_subscription->endsAt : QDateTime();
}

QString AppController::priceAmount() const
{
    return _subscription && _subscription->price ? _subscription->price->amount : QString();
}

void AppController::_setBusy(bool busy)
{
    _busy = busy;
    _notify();
}

void AppController::_takeSubscription(SubscriptionInfo subscription)
{
    _subscription = std::move(subscription);
    _subscriptionFailed = false;
    ++_subscriptionRevision;
}

QCoro::Task<void> AppController::_untilDone(QCoro::Task<void> steps)
{
    std::exception_ptr failure;
    try {
        co_await std::move(steps);
    } catch (...) {
        failure = std::current_exception();
    }
    _setBusy(false);
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> AppController::bootstrap()
{
    // The flag first, before anything is shown: a first start goes to the onboarding on it
    // alone, and the screens see it with "loading".
    // A failing preferences store reads as "not done"; the client must not stay loading.
    try {
        _onboardingDone = co_await _lifetime.guard(_storage.isOnboardingDone());
    } catch (...) {
        _onboardingDone = false;
    }
    _onboardingKnown = true;
    _sessionKnown = false;
    _bootstrapState = AppBootstrapState::loading;
    _notify();
    emit startRouteChanged();

    // A returning user's first request should not wait for the connection and TLS set-up.
    if (_onboardingDone)
        _apiClient.warmUp();

    // The tunnel helper and the secure store answer independently of each other: both are
    // asked now, and the start-up ends once both have answered.
    // A plug-in that cannot be initialised now is initialised again by the next connect.
    std::optional<QCoro::Task<void>> initialized;
    try {
        initialized.emplace(_lifetime.guard(_vpn.initialize()));
    } catch (...) {
    }

    std::optional<StoredSession> session;
    try {
        session = co_await _lifetime.guard(_storage.readSession());
    } catch (...) {
        session.reset();
    }
    _sessionKnown = true;
    _sessionStored = session.has_value();
    emit startRouteChanged();

    bool rejected = false;
    if (session) {
        _apiClient.setToken(session->accessToken);
        _user = UserInfo{session->userId, session->login};
        try {
            SubscriptionInfo subscription = co_await _lifetime.guard(_repository.getSubscription());
            _takeSubscription(std::move(subscription));
        } catch (const ApiException& e) {
            // Only the backend's word that the session is invalid (or an empty stored token,
            // refused as 401 before any request) signs out; any other answer keeps it.
            rejected = rejectsSession(e);
            _subscriptionFailed = !rejected;
        } catch (...) {
            // Unreachable, timed out, unreadable, or the client went away meanwhile.
            _subscriptionFailed = true;
        }
    }
    if (rejected) {
        _apiClient.clearToken();
        try {
            co_await _lifetime.guard(_storage.clearSession());
        } catch (...) {
        }
        _user.reset();
    }

    try {
        if (initialized)
            co_await std::move(*initialized);
    } catch (...) {
    }

    _bootstrapState = AppBootstrapState::ready;
    _notify();
    if (subscriptionUnknown() && _windowShown && !_lifetime.ended())
        _refetchLoop();
}

void AppController::dispose()
{
    QObject::disconnect(_vpnListener);
    _vpn.dispose();
    QObject::disconnect(this, &AppController::changed, nullptr, nullptr);
    QObject::disconnect(this, &AppController::notice, nullptr, nullptr);
    QObject::disconnect(this, &AppController::paymentConfirmed, nullptr, nullptr);
    // Actions still waiting end now, while the controller exists, with OperationCancelled.
    _lifetime.end();
}

QCoro::Task<void> AppController::login(QString login, QString password)
{
    co_await _authenticate(AuthMode::login, std::move(login), std::move(password));
}

QCoro::Task<void> AppController::registerAccount(QString login, QString password)
{
    co_await _authenticate(AuthMode::registration, std::move(login), std::move(password));
}

QCoro::Task<void> AppController::_authenticate(AuthMode mode, QString login, QString password)
{
    _setBusy(true);
    co_await _untilDone(_authenticateSteps(mode, std::move(login), std::move(password)));
}

QCoro::Task<void> AppController::_authenticateSteps(AuthMode mode, QString login, QString password)
{
    AuthResponse answer;
    if (mode == AuthMode::login) {
        answer = co_await _lifetime.guard(_repository.login(login, password));
    } else {
        answer = co_await _lifetime.guard(_repository.registerAccount(login, password));
    }
    _apiClient.setToken(answer.accessToken);
    co_await _lifetime.guard(_storage.saveSession(answer.user.login, answer.accessToken, answer.user.id));
    _user = answer.user;
    std::exception_ptr failure;
    try {
        SubscriptionInfo subscription = co_await _lifetime.guard(_repository.getSubscription());
        _takeSubscription(std::move(subscription));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    // Signed in all the same; the home pane says the subscription is unknown and the
    // background read tries again.
    _subscriptionFailed = !_subscription;
    if (_windowShown && !isCancellation(failure))
        _refetchLoop();
    std::rethrow_exception(failure);
}

QCoro::Task<void> AppController::logout()
{
    // While the token is still set, so that the backend hears that the session ended.
    co_await disconnectVpn();
    _apiClient.clearToken();
    co_await _lifetime.guard(_storage.clearSession());
    _user.reset();
    _subscription.reset();
    _subscriptionFailed = false;
    ++_subscriptionRevision;
    _notify();
}

QCoro::Task<void> AppController::completeOnboarding()
{
    _onboardingDone = true;
    co_await _lifetime.guard(_storage.setOnboardingDone());
    _notify();
}

QCoro::Task<void> AppController::refreshSubscription()
{
    SubscriptionInfo subscription = co_await _lifetime.guard(_repository.getSubscription());
    _takeSubscription(std::move(subscription));
    _notify();
}

void AppController::refetchSubscription()
{
    if (_lifetime.ended())
        return;
    if (_refetchWaiting)
        _refetchNow.fire();  // the waiting loop reads at once
    else
        _refetchLoop();
}

void AppController::setWindowShown(bool shown)
{
    if (shown == _windowShown)
        return;
    _windowShown = shown;
    _notify();
    if (shown && _user && !_lifetime.ended()) {
        _apiClient.warmUp();
        _refetchLoop();
    }
}

QCoro::Task<void> AppController::_refetchLoop()
{
    if (_refetching || !_user || _busy)
        co_return;
    _refetching = true;
    for (std::size_t attempt = 0;; ++attempt) {
        const quint64 revision = _subscriptionRevision;
        bool failed = false;
        bool stop = false;
        try {
            SubscriptionInfo subscription = co_await _lifetime.guard(_repository.getSubscription());
            // An action changed the subscription or the user meanwhile: its value stands.
            if (revision == _subscriptionRevision && _user) {
                _takeSubscription(std::move(subscription));
                _notify();
            }
        } catch (const ApiException& e) {
            failed = true;
            stop = rejectsSession(e);
        } catch (const OperationCancelled&) {
            co_return;
        } catch (...) {
            failed = true;
        }
        if (stop) {
            _refetching = false;
            co_await _forgetSession();
            co_return;
        }
        if (failed && revision == _subscriptionRevision && !_subscriptionFailed && _user) {
            _subscriptionFailed = true;
            _notify();
        }
        if (!failed || !_subscriptionFailed || !_user || !_windowShown || attempt >= refetchBackoff.size())
            break;
        _refetchWaiting = true;
        try {
            co_await _lifetime.guard(untilInterrupted(_delay(refetchBackoff.at(attempt)), _refetchNow));
        } catch (...) {
            co_return;
        }
        _refetchWaiting = false;
        if (!_windowShown || !_user)
            break;
    }
    _refetching = false;
}

QCoro::Task<void> AppController::_forgetSession()
{
    _apiClient.clearToken();
    try {
        co_await _lifetime.guard(_storage.clearSession());
    } catch (...) {
    }
    _user.reset();
    _subscription.reset();
    _subscriptionFailed = false;
    ++_subscriptionRevision;
    _notify();
}

QCoro::Task<void> AppController::purchaseSubscription()
{
    _setBusy(true);
    co_await _untilDone(_paymentSteps());
    // A payment that has not taken effect yet: watch for it for a while.
    if (_subscription && !_subscription->active)
        _followPayment();
}

QCoro::Task<void> AppController::_paymentSteps()
{
    SubscriptionInfo subscription = co_await _lifetime.guard(_repository.createPayment());
    _takeSubscription(std::move(subscription));
}

QCoro::Task<void> AppController::_followPayment()
{
    if (_followingPayment)
        co_return;
    _followingPayment = true;
    for (const auto pause : paymentFollowUp) {
        try {
            co_await _lifetime.guard(_delay(pause));
        } catch (...) {
            co_return;
        }
        if (!_user)
            break;
        if (_subscription && _subscription->active)
            break;  // an action read it active meanwhile (and said so)
        const quint64 revision = _subscriptionRevision;
        try {
            SubscriptionInfo subscription = co_await _lifetime.guard(_repository.getSubscription());
            if (revision == _subscriptionRevision && _user && subscription.active) {
                _takeSubscription(std::move(subscription));
                _notify();
                _followingPayment = false;
                announce(activatedText);
                emit paymentConfirmed();
                co_return;
            }
        } catch (const OperationCancelled&) {
            co_return;
        } catch (...) {
            // Tried again after the next pause.
        }
    }
    _followingPayment = false;
    if (_user && !(_subscription && _subscription->active))
        announce(paymentNotConfirmedText);
}

QCoro::Task<void> AppController::cancelAutoRenew()
{
    _setBusy(true);
    co_await _untilDone(_cancelAutoRenewSteps());
}

QCoro::Task<void> AppController::_cancelAutoRenewSteps()
{
    co_await _lifetime.guard(_repository.cancelAutoRenew());
    co_await refreshSubscription();
}

QCoro::Task<void> AppController::toggleVpn()
{
    if (_busy || _toggleTask)
        co_return;
    _toggleTask = true;
    // A connect's first request should not wait for the connection and TLS set-up.
    _apiClient.warmUp();
    std::exception_ptr failure;
    try {
        co_await _toggleVpnImpl();
    } catch (...) {
        failure = std::current_exception();
    }
    _toggleTask = false;
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> AppController::_toggleVpnImpl()
{
    // Refused while a procedure is under way. A connecting state taken over from the helper
    // (no procedure of ours runs) does not lock the button: the press asks the helper and acts
    // on what it reports.
    const VpnConnectionState state = _vpn.state();
    if (_vpn.procedureRunning() &&
        (state == VpnConnectionState::connecting || state == VpnConnectionState::disconnecting))
        co_return;
    // Taken into a local first: GCC 12 miscompiles a co_await inside an if condition.
    const bool disconnect = co_await _lifetime.guard(_vpn.shouldDisconnectForToggle());
    if (disconnect) {
        co_await disconnectVpn();
    } else if (state == VpnConnectionState::connected) {
        // The press meant "disconnect", and the tunnel turned out to be gone already (the
        // service now shows that and says the connection was lost): nothing more to do. A
        // press on DISCONNECT never connects.
        co_return;
    } else {
        co_await connectVpn();
    }
}

QCoro::Task<void> AppController::connectVpn()
{
    if (!_subscription || !_subscription->active)
        throw ApiException(QStringLiteral("Сначала оформите подписку"));
    const VpnConnectionState state = _vpn.state();
    if (state == VpnConnectionState::connected || state == VpnConnectionState::connecting)
        co_return;
    _setBusy(true);
    co_await _untilDone(_connectSteps());
}

QCoro::Task<void> AppController::_connectSteps()
{
    // The tunnel helper must answer before the backend hears of a session.
    co_await _lifetime.guard(_vpn.prepare());
    co_await _lifetime.guard(_repository.enableVpnSession());
    std::exception_ptr failure;
    try {
        const QString config = co_await _lifetime.guard(_repository.fetchVpnConfig());
        co_await _lifetime.guard(_vpn.connect(config));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    if (!isCancellation(failure)) {
        // The backend heard of a session that did not come up: tell it that it ended.
        try {
            co_await _lifetime.guard(_repository.disableVpnSession());
        } catch (...) {
        }
    }
    std::rethrow_exception(failure);
}

QCoro::Task<void> AppController::disconnectVpn()
{
    if (_busy)
        co_return;
    const VpnConnectionState state = _vpn.state();
    if (state == VpnConnectionState::disconnected || state == VpnConnectionState::disconnecting)
        co_return;

    std::exception_ptr failure;
    try {
        _setBusy(true);
        co_await _untilDone(_disconnectSteps());
    } catch (...) {
        failure = std::current_exception();
    }
    // The failure itself goes no further: the VPN service keeps its error state and text,
    // and the message bar says what went wrong.
    if (failure && !isCancellation(failure))
        announce(_vpn.errorMessage().value_or(userMessage(failure)));
}

QCoro::Task<void> AppController::_disconnectSteps()
{
    co_await _lifetime.guard(_vpn.disconnect());
    try {
        co_await _lifetime.guard(_repository.disableVpnSession());
    } catch (...) {
    }
}

QCoro::Task<bool> AppController::shouldDisconnectVpn()
{
    const bool disconnect = co_await _lifetime.guard(_vpn.shouldDisconnectForToggle());
    co_return disconnect;
}

}  // namespace vant
