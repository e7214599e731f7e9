/*
 * Drives the connect button from press to outcome and derives its texts and flags from one shown
 * state. That state is the pending one while a press is being carried out, and the controller's
 * own otherwise. A press first asks the controller which way the toggle will go, then publishes
 * the matching pending state, awaits the toggle, and ends in a signal, a message or silence. Both
 * waits can outlast this object or the pane, so each is followed by a check before members are
 * used again.
 */
#include "widgets/content/windows_vpn_controls_state.h"

#include "core/api/api_exception.h"
#include "providers/app_controller.h"
#include "utils/error.h"
#include "utils/lifetime.h"

namespace vant {

WindowsVpnControlsState::WindowsVpnControlsState(QObject* parent) : ScreenState(parent) {}

void WindowsVpnControlsState::setActive(bool active)
{
    if (active == _active)
        return;
    _active = active;
    emit changed();
}

VpnConnectionState WindowsVpnControlsState::shownState() const
{
    if (_pendingState)
        return *_pendingState;
    return controller() ? controller()->vpnState() : VpnConnectionState::disconnected;
}

bool WindowsVpnControlsState::enabled() const
{
    return !_pending && !busy() && _active;
}

QString WindowsVpnControlsState::errorText() const
{
    return controller() ? controller()->vpnErrorText() : QString();
}

bool WindowsVpnControlsState::lit() const
{
    const auto state = shownState();
    return state == VpnConnectionState::connected || spinning();
}

bool WindowsVpnControlsState::spinning() const
{
    const auto state = shownState();
    return state == VpnConnectionState::connecting || state == VpnConnectionState::disconnecting;
}

QString WindowsVpnControlsState::statusLine() const
{
    const auto state = shownState();
    // The recovery text needs the controller's own connecting state. While a press from here is
    // pending, the plain "Подключение..." wins, even if the controller reports a recovery.
    if (!_pendingState && state == VpnConnectionState::connecting && controller() && controller()->vpnRecovering())
        return recoveringStatusLine();
    return statusLineFor(state);
}

QString WindowsVpnControlsState::recoveringStatusLine()
{
    return QStringLiteral("Восстанавливаем соединение…");
}

QString WindowsVpnControlsState::labelFor(VpnConnectionState state)
{
    switch (state) {
    case VpnConnectionState::disconnected: return QStringLiteral("Connect");
    case VpnConnectionState::connecting: return QStringLiteral("Connecting");
    case VpnConnectionState::connected: return QStringLiteral("Disconnect");
    case VpnConnectionState::disconnecting: return QStringLiteral("Closing");
    case VpnConnectionState::error: return QStringLiteral("Error");
    }
    return QString();
}

QString WindowsVpnControlsState::statusLineFor(VpnConnectionState state)
{
    switch (state) {
    case VpnConnectionState::disconnected: return QStringLiteral("Нажмите для подключения");
    case VpnConnectionState::connecting: return QStringLiteral("Подключение...");
    case VpnConnectionState::connected: return QStringLiteral("Защищенное соединение активно");
    case VpnConnectionState::disconnecting: return QStringLiteral("Отключение...");
    case VpnConnectionState::error: return QStringLiteral("Ошибка подключения");
    }
    return QString();
}

void WindowsVpnControlsState::toggle()
{
    // The returned task is dropped and the coroutine runs on by itself. Calling toggleTask
    // directly skips the active and busy tests made here.
    if (enabled())
        toggleTask();
}

QCoro::Task<void> WindowsVpnControlsState::toggleTask()
{
    // The coroutine is static and gets a guarded pointer, since a plain this would dangle if the
    // object were destroyed during a wait.
    return _toggle(QPointer<WindowsVpnControlsState>(this));
}

QCoro::Task<void> WindowsVpnControlsState::_toggle(QPointer<WindowsVpnControlsState> self)
{
    if (!self || self->_pending || !self->controller())
        co_return;
    QPointer<AppController> controller = self->controller();
    const bool disconnecting = co_await controller->shouldDisconnectVpn();
    if (!stillShown(self) || !controller)
        co_return;
    self->_pending = true;
    self->_pendingState = disconnecting ? VpnConnectionState::disconnecting : VpnConnectionState::connecting;
    emit self->changed();

    // The handlers mostly just record the outcome; how it is reported depends on whether the pane
    // is still shown afterwards.
    std::optional<QString> message;
    bool refusedForSubscription = false;
    try {
        co_await controller->toggleVpn();
    } catch (const ApiException& e) {
        // Status 402 leaves the message empty, so it leads to the subscription signal and no error
        // text.
        if (e.statusCode() == 402)
            refusedForSubscription = true;
        else
            message = e.message();
    } catch (const OperationCancelled&) {
        // The client is going away.
    } catch (...) {
        message = userMessage(std::current_exception());
    }
    if (!stillShown(self)) {
        // The user switched panes meanwhile: the outcome still reaches the message bar.
        if (message && controller)
            controller->announce(*message);
        co_return;
    }
    if (refusedForSubscription)
        emit self->openSubscription();
    else if (message)
        self->showMessage(*message);
    // Slots run by the signal above may delete this object, so the pointer is tested again. Both
    // pending fields are cleared before the one notification, so that bindings read the
    // controller's state.
    if (self) {
        self->_pending = false;
        self->_pendingState.reset();
        emit self->changed();
    }
}

}  // namespace vant
