#include "providers/app_controller.h"

#include "core/api/api_client.h"
#include "core/api/api_exception.h"
#include "core/storage/session_storage.h"
#include "services/zavo_repository.h"

#include <QMetaEnum>

namespace vant {

QString toString(AppBootstrapState state)
{
    return QStringLiteral("AppBootstrapState.")
           + QString::fromLatin1(QMetaEnum::fromType<AppBootstrapState>().valueToKey(int(state)));
}

AppController::AppController(ApiClient& apiClient, ZavoRepository& repository, SessionStorage& storage,
                             VpnService& vpn, QObject* parent)
    : QObject(parent), _apiClient(apiClient), _repository(repository), _storage(storage), _vpn(vpn)
{
    _vpnListener = QObject::connect(&_vpn, &VpnService::stateChanged, this, &AppController::_notify,
                                    Qt::DirectConnection);
}

AppController::~AppController() { QObject::disconnect(_vpnListener); }

VpnConnectionState AppController::vpnState() const { return _vpn.state(); }

std::optional<QString> AppController::vpnError() const { return _vpn.errorMessage(); }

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

QCoro::Task<void> AppController::bootstrap()
{
    _bootstrapState = AppBootstrapState::loading;
    _notify();

    // A failing preferences store reads as "not done"; the client must not stay loading.
    try {
        _onboardingDone = co_await _storage.isOnboardingDone();
    } catch (...) {
        _onboardingDone = false;
    }

    // A plug-in that cannot be initialised now is initialised again by the next connect.
    try {
        co_await _vpn.initialize();
    } catch (...) {
    }

    std::optional<StoredSession> session;
    try {
        session = co_await _storage.readSession();
    } catch (...) {
        session.reset();
    }

    if (session) {
        _apiClient.setToken(session->accessToken);
        _user = UserInfo{session->userId, session->login};
        bool rejected = false;
        try {
            _subscription = co_await _repository.getSubscription();
        } catch (const ApiException&) {
            // The backend rejected the session (or the stored token is empty).
            rejected = true;
        } catch (...) {
            // Backend unreachable or its answer unreadable: keep the stored session; the
            // next request tells whether it is still valid.
        }
        if (rejected) {
            _apiClient.clearToken();
            try {
                co_await _storage.clearSession();
            } catch (...) {
            }
            _user.reset();
        }
    }

    _bootstrapState = AppBootstrapState::ready;
    _notify();
}

void AppController::dispose()
{
    QObject::disconnect(_vpnListener);
    _vpn.dispose();
    QObject::disconnect(this, &AppController::changed, nullptr, nullptr);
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
    try {
        AuthResponse answer;
        if (mode == AuthMode::login)
            answer = co_await _repository.login(login, password);
        else
            answer = co_await _repository.registerAccount(login, password);
        _apiClient.setToken(answer.accessToken);
        co_await _storage.saveSession(answer.user.login, answer.accessToken, answer.user.id);
        _user = answer.user;
        _subscription = co_await _repository.getSubscription();
    } catch (...) {
        _setBusy(false);
        throw;
    }
    _setBusy(false);
}

QCoro::Task<void> AppController::logout()
{
    // While the token is still set, so that the backend hears that the session ended.
    co_await disconnectVpn();
    _apiClient.clearToken();
    co_await _storage.clearSession();
    _user.reset();
    _subscription.reset();
    _notify();
}

QCoro::Task<void> AppController::completeOnboarding()
{
    _onboardingDone = true;
    co_await _storage.setOnboardingDone();
    _notify();
}

QCoro::Task<void> AppController::refreshSubscription()
{
    _subscription = co_await _repository.getSubscription();
    _notify();
}

QCoro::Task<void> AppController::purchaseSubscription()
{
    _setBusy(true);
    try {
        _subscription = co_await _repository.createPayment();
    } catch (...) {
        _setBusy(false);
        throw;
    }
    _setBusy(false);
}

QCoro::Task<void> AppController::cancelAutoRenew()
{
    _setBusy(true);
    try {
        co_await _repository.cancelAutoRenew();
        co_await refreshSubscription();
    } catch (...) {
        _setBusy(false);
        throw;
    }
    _setBusy(false);
}

QCoro::Task<void> AppController::toggleVpn()
{
    if (_busy || _toggleTask)
        co_return;
    _toggleTask = true;
    try {
        co_await _toggleVpnImpl();
    } catch (...) {
        _toggleTask = false;
        throw;
    }
    _toggleTask = false;
}

QCoro::Task<void> AppController::_toggleVpnImpl()
{
    const VpnConnectionState state = _vpn.state();
    if (state == VpnConnectionState::connecting || state == VpnConnectionState::disconnecting)
        co_return;
    // Taken into a local first: GCC 12 miscompiles a co_await inside an if condition.
    const bool disconnect = co_await _vpn.shouldDisconnectForToggle();
    if (disconnect)
        co_await disconnectVpn();
    else
        co_await connectVpn();
}

QCoro::Task<void> AppController::connectVpn()
{
    if (!_subscription || !_subscription->active)
        throw ApiException(QStringLiteral("Сначала оформите подписку"));
    const VpnConnectionState state = _vpn.state();
    if (state == VpnConnectionState::connected || state == VpnConnectionState::connecting)
        co_return;

    _setBusy(true);
    try {
        co_await _repository.enableVpnSession();
        const QString config = co_await _repository.fetchVpnConfig();
        co_await _vpn.connect(config);
    } catch (...) {
        _setBusy(false);
        throw;
    }
    _setBusy(false);
}

QCoro::Task<void> AppController::disconnectVpn()
{
    if (_busy)
        co_return;
    const VpnConnectionState state = _vpn.state();
    if (state == VpnConnectionState::disconnected || state == VpnConnectionState::disconnecting)
        co_return;

    _setBusy(true);
    bool stopped = false;
    try {
        co_await _vpn.disconnect();
        stopped = true;
    } catch (...) {
        // The VPN service keeps its error state and text for the screens.
    }
    if (stopped) {
        try {
            co_await _repository.disableVpnSession();
        } catch (...) {
        }
    }
    _setBusy(false);
}

QCoro::Task<bool> AppController::shouldDisconnectVpn()
{
    const bool disconnect = co_await _vpn.shouldDisconnectForToggle();
    co_return disconnect;
}

}  // namespace vant
