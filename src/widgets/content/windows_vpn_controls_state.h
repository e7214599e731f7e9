#pragma once

#include "screens/state/screen_state.h"
#include "services/vpn_service.h"

#include <QCoro/QCoroTask>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace vant {

// The connection controls' state: the press in flight and everything the button, the status
// line and the error line show. While a toggle started here runs, the controls show the state
// the user asked for (`connecting` or `disconnecting`) before the tunnel's state moves.
class WindowsVpnControlsState : public vant::ScreenState {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool active READ active WRITE setActive NOTIFY changed)
    Q_PROPERTY(bool pending READ pending NOTIFY changed)
    Q_PROPERTY(vant::vpn::VpnConnectionState shownState READ shownState NOTIFY changed)
    Q_PROPERTY(bool enabled READ enabled NOTIFY changed)
    Q_PROPERTY(QString label READ label NOTIFY changed)
    Q_PROPERTY(QString statusLine READ statusLine NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(bool lit READ lit NOTIFY changed)
    Q_PROPERTY(bool spinning READ spinning NOTIFY changed)

public:
    explicit WindowsVpnControlsState(QObject* parent = nullptr);

    bool active() const { return _active; }
    void setActive(bool active);
    bool pending() const { return _pending; }

    VpnConnectionState shownState() const;
    // Only with no press of ours in flight, the controller idle and an active subscription.
    bool enabled() const;
    // The button's caption in capitals.
    QString label() const { return labelFor(shownState()).toUpper(); }
    // While the helper rebuilds a connected tunnel: "Восстанавливаем соединение…".
    QString statusLine() const;
    // The VPN service's last failure text, empty when it holds none.
    QString errorText() const;
    bool lit() const;
    bool spinning() const;

    static QString labelFor(VpnConnectionState state);
    static QString statusLineFor(VpnConnectionState state);
    static QString recoveringStatusLine();

    // The button's press handler.
    Q_INVOKABLE void toggle();
    QCoro::Task<void> toggleTask();

signals:
    // A toggle was refused for want of a subscription (status 402).
    void openSubscription();

private:
    static QCoro::Task<void> _toggle(QPointer<WindowsVpnControlsState> self);

    bool _active = false;
    bool _pending = false;
    std::optional<VpnConnectionState> _pendingState;
};

}  // namespace vant
