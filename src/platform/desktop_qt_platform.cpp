/*
 * Carries out the window and tray requests of the desktop interfaces with QWindow and
 * QSystemTrayIcon. The window half holds its QWindow through a guarded pointer, so once that
 * window is gone the state queries answer false and the requests leave it alone. Close events pass
 * through an event filter to the callback given to preventClose, until destroy removes both. The
 * tray half makes its icon on first need and routes clicks and menu choices to the stored events.
 */
#include "platform/desktop_qt_platform.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWindow>

namespace vant {

QtDesktopWindow::QtDesktopWindow(QWindow* window, FirstScreenWatch firstScreen)
    : _window(window), _firstScreen(std::move(firstScreen))
{
}

QtDesktopWindow::~QtDesktopWindow()
{
    if (_window)
        _window->removeEventFilter(this);
}

bool QtDesktopWindow::isFullScreen() const
{
    return _window && (_window->windowStates() & Qt::WindowFullScreen);
}

void QtDesktopWindow::leaveFullScreen()
{
    // Only this one bit is cleared, so a window that was both full screen and maximized stays
    // maximized.
    if (_window)
        _window->setWindowStates(_window->windowStates() & ~Qt::WindowFullScreen);
}

bool QtDesktopWindow::isMaximized() const
{
    return _window && (_window->windowStates() & Qt::WindowMaximized);
}

void QtDesktopWindow::unmaximize()
{
    if (_window)
        _window->setWindowStates(_window->windowStates() & ~Qt::WindowMaximized);
}

bool QtDesktopWindow::isMinimized() const
{
    return _window && (_window->windowStates() & Qt::WindowMinimized);
}

void QtDesktopWindow::restore()
{
    if (_window)
        _window->setWindowStates(_window->windowStates() & ~Qt::WindowMinimized);
}

void QtDesktopWindow::setTitleBarNormal()
{
    // setFlags replaces the whole set: a flag not listed here, such as a frameless hint, is
    // dropped.
    if (_window)
        _window->setFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                          | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
}

void QtDesktopWindow::setSize(QSize size)
{
    if (_window)
        _window->resize(size);
}

void QtDesktopWindow::centreOnPointerScreen()
{
    if (!_window)
        return;
    // No screen holds the pointer when it lies outside them all, and there may be no primary
    // screen either; the window then stays where it is.
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    _window->setScreen(screen);
    // Uses the current size, so a resize must come before this call. In a 1920x1040 area at 0,0
    // the centre is 959,519, and a 1024x680 window goes to 447,179.
    _window->setPosition(area.center() - QPoint(_window->width() / 2, _window->height() / 2));
}

void QtDesktopWindow::setMinimumSize(QSize size)
{
    if (_window)
        _window->setMinimumSize(size);
}

void QtDesktopWindow::setTitle(const QString& title)
{
    if (_window)
        _window->setTitle(title);
}

void QtDesktopWindow::show()
{
    if (!_window)
        return;
    // A minimized window needs its state reset to come back on screen; showNormal also clears
    // maximized and full screen.
    if (_window->windowStates() & Qt::WindowMinimized)
        _window->showNormal();
    else
        _window->show();
}

void QtDesktopWindow::focus()
{
    if (!_window)
        return;
    // Raising changes the stacking order, while activation asks for keyboard focus, which the
    // window system may refuse.
    _window->raise();
    _window->requestActivate();
}

void QtDesktopWindow::hide()
{
    if (_window)
        _window->hide();
}

void QtDesktopWindow::minimize()
{
    if (_window)
        _window->showMinimized();
}

void QtDesktopWindow::preventClose(std::function<void()> onClose)
{
    // A later call replaces the callback; installing the same filter again does not make it run
    // twice.
    _onClose = std::move(onClose);
    if (_window)
        _window->installEventFilter(this);
}

bool QtDesktopWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == _window && event->type() == QEvent::Close && _onClose) {
        // Both steps count: the ignored event tells the sender that the close was refused, and
        // returning true keeps the event from the window itself. With no callback set, the close
        // goes through as usual.
        event->ignore();
        _onClose();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void QtDesktopWindow::setIcon(const QString& path)
{
    if (_window)
        _window->setIcon(QIcon(path));
}

void QtDesktopWindow::whenFirstScreenShown(std::function<void()> shown)
{
    if (_firstScreen)
        _firstScreen(std::move(shown));
    else
        QTimer::singleShot(0, this, std::move(shown));
}

void QtDesktopWindow::destroy()
{
    // The callback and filter go before close(), or the filter would catch this close as well and
    // keep the window open. The quit follows even when the window is already gone.
    _onClose = nullptr;
    if (_window) {
        _window->removeEventFilter(this);
        _window->close();
    }
    QCoreApplication::quit();
}

QtDesktopTray::QtDesktopTray() = default;

// Defined here, where QMenu is a complete type: the header only declares it, and the unique_ptr
// needs the full type to delete it.
QtDesktopTray::~QtDesktopTray() = default;

bool QtDesktopTray::isAvailable() const
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

// Makes the icon once, as a child of this object, and gives it a menu if one is already set. It
// stays hidden until setIcon shows it. The click handler looks up _events at each click, so listen
// may come before or after the icon is made, and an event left empty is skipped.
QSystemTrayIcon* QtDesktopTray::_madeIcon()
{
    if (_icon)
        return _icon;
    _icon = new QSystemTrayIcon(this);
    if (_menu)
        _icon->setContextMenu(_menu.get());
    connect(_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger && _events.leftButton)
            _events.leftButton();
        else if (reason == QSystemTrayIcon::Context && _events.rightButton)
            _events.rightButton();
    });
    return _icon;
}

void QtDesktopTray::setIcon(const QString& path)
{
    _madeIcon()->setIcon(QIcon(path));
    _icon->show();
}

void QtDesktopTray::setToolTip(const QString& text)
{
    _madeIcon()->setToolTip(text);
}

void QtDesktopTray::setMenu(const QList<TrayMenuItem>& items)
{
    auto menu = std::make_unique<QMenu>();
    for (const TrayMenuItem& item : items) {
        if (item.kind == TrayMenuItem::Kind::Separator) {
            menu->addSeparator();
            continue;
        }
        QAction* action = menu->addAction(item.label);
        action->setEnabled(item.enabled);
        action->setData(item.key);
        // The key is captured by value because the handler outlives the caller's list.
        connect(action, &QAction::triggered, this, [this, key = item.key] {
            if (_events.menuItemClicked)
                _events.menuItemClicked(key);
        });
    }
    // The platform shows this menu on a right click (and exports it where the tray lives
    // in another process).
    _madeIcon()->setContextMenu(menu.get());
    // The old menu is deleted by this assignment, after the icon has been given the new one. The
    // icon does not own its menu, so _menu must keep it alive.
    _menu = std::move(menu);
}

void QtDesktopTray::popUpMenu()
{
    // Where the platform already opened the menu for the same click, leave it as it is.
    if (_menu && !_menu->isVisible())
        _menu->popup(QCursor::pos());
}

void QtDesktopTray::listen(Events events)
{
    // The icon reports to whatever events are set last.
    _events = std::move(events);
    _madeIcon();
}

void QtDesktopTray::destroy()
{
    if (!_icon)
        return;
    // Only takes the icon off the tray and detaches the menu. Both objects live on until this one
    // is destroyed, so icon() stays non-null.
    _icon->hide();
    _icon->setContextMenu(nullptr);
}

}  // namespace vant
