/*
 * Tracks the selected pane of the desktop shell and derives the sidebar and backdrop values from
 * the controller. _attach() links controller and window in both directions: notices go to the
 * message bar, window visibility goes back to the controller. It runs at every controller change
 * and once from the event loop, whichever finds the window first.
 */
#include "screens/state/desktop_shell_state.h"

#include "providers/app_controller.h"

#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

namespace vant {

DesktopShellState::DesktopShellState(QObject* parent) : ScreenState(parent)
{
    connect(this, &ScreenState::controllerChanged, this, &DesktopShellState::_attach);
    // The screen item and its window are known once QML has put this object in place.
    QTimer::singleShot(0, this, &DesktopShellState::_attach);
}

void DesktopShellState::_attach()
{
    // Dropping the old connections first lets this run repeatedly; otherwise a second run would
    // show each notice twice.
    QObject::disconnect(_notices);
    QObject::disconnect(_visibility);
    AppController* c = controller();
    if (!c)
        return;
    _notices = connect(c, &AppController::notice, this, [this](const QString& text) {
        if (isShown())
            showMessage(text);
    });
    auto* item = qobject_cast<QQuickItem*>(messageContext());
    QWindow* window = item ? item->window() : nullptr;
    if (!window)
        return;
    const auto follow = [c = QPointer<AppController>(c), window] {
        const auto v = window->visibility();
        if (c)
            c->setWindowShown(v != QWindow::Hidden && v != QWindow::Minimized);
    };
    _visibility = connect(window, &QWindow::visibilityChanged, this, follow);
    // The signal reports only later changes, so the present visibility is passed on at once.
    follow();
}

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
    return backdropIntensity(controller() && controller()->vpnState() == VpnConnectionState::connected);
}

void DesktopShellState::select(Pane pane)
{
    // QML can hand over any number: 3 is refused because settings is 2. Selecting the current pane
    // also stops here, so it triggers no new read of the subscription.
    if (int(pane) < int(Pane::home) || int(pane) > int(Pane::settings) || pane == _pane)
        return;
    _pane = pane;
    emit changed();
    // Opening the subscription pane reads the subscription again.
    if (pane == Pane::subscription && controller())
        controller()->refetchSubscription();
}

}  // namespace vant
