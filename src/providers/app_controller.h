#pragma once

#include "models/auth_response.h"
#include "models/subscription.h"
#include "services/vpn_service.h"
#include "utils/delay.h"
#include "utils/lifetime.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QString>

#include <optional>

namespace vant {

class ApiClient;
class SessionStorage;
class ZavoRepository;

namespace AppBootstrapStateNs {
Q_NAMESPACE
enum class AppBootstrapState { loading, ready };
Q_ENUM_NS(AppBootstrapState)
}  // namespace AppBootstrapStateNs
using AppBootstrapStateNs::AppBootstrapState;

// "AppBootstrapState.loading" / "AppBootstrapState.ready".
QString toString(AppBootstrapState state);

// The one application state object: start-up progress, onboarding flag, the signed-in user,
// the subscription, the busy flag, and the VPN service's state read through. Every user action
// is one of its operations. `changed()` is emitted after every change of its own fields and
// whenever the VPN service's state changes.
class AppController : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool ready READ isReady NOTIFY changed)
    Q_PROPERTY(bool onboardingDone READ onboardingDone NOTIFY changed)
    Q_PROPERTY(bool startRouteKnown READ startRouteKnown NOTIFY startRouteChanged)
    Q_PROPERTY(bool signedIn READ isSignedIn NOTIFY changed)
    Q_PROPERTY(QString userLogin READ userLogin NOTIFY changed)
    Q_PROPERTY(QString userId READ userId NOTIFY changed)
    Q_PROPERTY(bool hasSubscription READ hasSubscription NOTIFY changed)
    Q_PROPERTY(bool subscriptionUnknown READ subscriptionUnknown NOTIFY changed)
    Q_PROPERTY(bool windowShown READ windowShown WRITE setWindowShown NOTIFY changed)
    Q_PROPERTY(bool subscriptionActive READ subscriptionActive NOTIFY changed)
    Q_PROPERTY(bool autoRenew READ autoRenew NOTIFY changed)
    Q_PROPERTY(QDateTime subscriptionEndsAt READ subscriptionEndsAt NOTIFY changed)
    Q_PROPERTY(bool hasPrice READ hasPrice NOTIFY changed)
    Q_PROPERTY(QString priceAmount READ priceAmount NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(vant::vpn::VpnConnectionState vpnState READ vpnState NOTIFY changed)
    Q_PROPERTY(QString vpnError READ vpnErrorText NOTIFY changed)

public:
    // `delay` paces the background refetches of the subscription.
    AppController(ApiClient& apiClient, ZavoRepository& repository, SessionStorage& storage,
                  VpnService& vpn, Delay delay = timerDelay(), QObject* parent = nullptr);
    ~AppController() override;

    AppBootstrapState bootstrapState() const { return _bootstrapState; }
    bool onboardingDone() const { return _onboardingDone; }
    // While loading: the onboarding flag has been read.
    bool onboardingKnown() const { return _onboardingKnown; }
    // While loading: whether the secure store holds a session, once it has been read.
    std::optional<bool> sessionStored() const
    {
        return _sessionKnown ? std::optional<bool>(_sessionStored) : std::nullopt;
    }
    // The pane the start-up ends on is known: ready, or a first start (the flag alone
    // decides), or the secure store has been read. No pane is built before, so none is
    // thrown away.
    bool startRouteKnown() const
    {
        return isReady() || (_onboardingKnown && (!_onboardingDone || _sessionKnown));
    }
    const std::optional<UserInfo>& user() const { return _user; }
    const std::optional<SubscriptionInfo>& subscription() const { return _subscription; }
    bool busy() const { return _busy; }
    bool toggleInFlight() const { return _toggleTask; }
    // Read through to the VPN service on every access.
    VpnConnectionState vpnState() const;
    std::optional<QString> vpnError() const;
    // The helper is rebuilding a tunnel that was connected.
    bool vpnRecovering() const;

    // Start-up: onboarding flag, tunnel take-over, stored session and its validation.
    // Always ends `ready`.
    QCoro::Task<void> bootstrap();
    void dispose();

    // User actions. Failures reach the caller unchanged, except where noted.
    QCoro::Task<void> login(QString login, QString password);
    QCoro::Task<void> registerAccount(QString login, QString password);
    // Only failures of the session storage reach the caller.
    QCoro::Task<void> logout();
    QCoro::Task<void> completeOnboarding();
    QCoro::Task<void> refreshSubscription();
    // Fetches the subscription in the background (not busy); after a failure it tries again
    // with growing pauses while the window is shown. A 401/403 answer signs out. Called while
    // the background read waits between its attempts (the user asks again), it reads now.
    Q_INVOKABLE void refetchSubscription();
    QCoro::Task<void> purchaseSubscription();
    QCoro::Task<void> cancelAutoRenew();
    // Dropped without a word while busy or while another toggle runs.
    QCoro::Task<void> toggleVpn();
    QCoro::Task<void> connectVpn();
    // Never fails: the VPN service's error state tells the user.
    QCoro::Task<void> disconnectVpn();
    QCoro::Task<bool> shouldDisconnectVpn();

    // Shows `text` in the message bar of whatever pane is shown (through notice()).
    void announce(const QString& text) { emit notice(text); }

    // Whether the main window is on screen. Background work (refetching the subscription)
    // runs only while it is; showing it again refetches the subscription.
    bool windowShown() const { return _windowShown; }
    void setWindowShown(bool shown);
    // Property accessors for the screens.
    bool isReady() const { return _bootstrapState == AppBootstrapState::ready; }
    bool isSignedIn() const { return _user.has_value(); }
    QString userLogin() const { return _user ? _user->login : QString(); }
    QString userId() const { return _user ? _user->id : QString(); }
    bool hasSubscription() const { return _subscription.has_value(); }
    // Signed in, and the subscription could not be read: nothing is known about it.
    bool subscriptionUnknown() const { return _user && !_subscription && _subscriptionFailed; }
    bool subscriptionActive() const { return _subscription && _subscription->active; }
    bool autoRenew() const { return _subscription && _subscription->autoRenew; }
    QDateTime subscriptionEndsAt() const;
    bool hasPrice() const { return _subscription && _subscription->price; }
    QString priceAmount() const;
    QString vpnErrorText() const { return vpnError().value_or(QString()); }

signals:
    void changed();
    // What the start-up has learnt so far that decides its pane (onboardingKnown(),
    // sessionStored()); apart from changed(), which the screens follow.
    void startRouteChanged();
    // A message for the message bar, whichever pane is shown: the tunnel went down by
    // itself, a payment took effect later, the outcome of an action whose pane is gone.
    void notice(const QString& text);
    // A payment that had not taken effect when it was made did so later (announced as well):
    // a pane still waiting for it ends as after an immediate success.
    void paymentConfirmed();

private:
    enum class AuthMode { login, registration };
    QCoro::Task<void> _authenticate(AuthMode mode, QString login, QString password);
    QCoro::Task<void> _toggleVpnImpl();
    QCoro::Task<void> _authenticateSteps(AuthMode mode, QString login, QString password);
    QCoro::Task<void> _paymentSteps();
    QCoro::Task<void> _cancelAutoRenewSteps();
    QCoro::Task<void> _connectSteps();
    QCoro::Task<void> _disconnectSteps();
    // Awaits `steps` of an action that set `busy`, and clears it on every path before a
    // failure goes on. Called right after _setBusy(true).
    QCoro::Task<void> _untilDone(QCoro::Task<void> steps);
    // The subscription read in the background, with a back-off after failures.
    QCoro::Task<void> _refetchLoop();
    // After a payment that has not taken effect yet: reads the subscription again for a while.
    QCoro::Task<void> _followPayment();
    // The backend said the session is invalid (401/403): forget it.
    QCoro::Task<void> _forgetSession();
    void _takeSubscription(SubscriptionInfo subscription);
    void _setBusy(bool busy);
    void _notify() { emit changed(); }

    ApiClient& _apiClient;
    ZavoRepository& _repository;
    SessionStorage& _storage;
    VpnService& _vpn;
    QMetaObject::Connection _vpnListener;

    AppBootstrapState _bootstrapState = AppBootstrapState::loading;
    bool _onboardingDone = false;
    bool _onboardingKnown = false;
    bool _sessionKnown = false;
    bool _sessionStored = false;
    std::optional<UserInfo> _user;
    std::optional<SubscriptionInfo> _subscription;
    bool _busy = false;
    // True while one connect/disconnect toggle runs.
    bool _toggleTask = false;

    Delay _delay;
    bool _windowShown = true;
    // The last read of the subscription failed.
    bool _subscriptionFailed = false;
    // Counts every change of the subscription by an action: a background read that started
    // before one does not overwrite it.
    quint64 _subscriptionRevision = 0;
    bool _refetching = false;
    // The background read waits between its attempts; firing `_refetchNow` ends the wait.
    bool _refetchWaiting = false;
    Interrupt _refetchNow;
    bool _followingPayment = false;
    // Every external wait of the controller goes through it; ended by dispose().
    Lifetime _lifetime;
};

}  // namespace vant
