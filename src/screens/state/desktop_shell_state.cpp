#include "screens/state/desktop_shell_state.h"

#include "providers/app_controller.h"

namespace vant {

DesktopShellState::DesktopShellState(QObject* parent) : ScreenState(parent) {}

QStringList DesktopShellState::navLabels()
{
    return {QStringLiteral("Главная"), QStringLiteral("Подписка"), QStringLiteral("Настройки")};
}

QString DesktopShellState::footer() const
{
    return controller() ? controller()->userLogin().toUpper() : QString();
}

bool DesktopShellState::loading() const
{
    return controller() && !controller()->isReady();
}

qreal DesktopShellState::backdropIntensity() const
{
    const bool connected = controller() && controller()->vpnState() == VpnConnectionState::connected;
    return connected ? 1.0 : 0.75;
}

void DesktopShellState::select(int index)
{
    if (index < home || index > settings || index == _index)
        return;
    _index = index;
    emit changed();
}

}  // namespace vant
