#pragma once

#include "platform/desktop_window_service.h"

#include <QPointer>

#include <functional>

class QMenu;
class QSystemTrayIcon;
class QWindow;

namespace vant {

// The main window as Qt shows it.
class QtDesktopWindow : public QObject, public DesktopWindow {
    Q_OBJECT
public:
    // Calls its argument once the window's first screen is on display (the shell knows when).
    using FirstScreenWatch = std::function<void(std::function<void()> shown)>;

    // Without a watch, the first screen counts as shown once the event loop runs.
    explicit QtDesktopWindow(QWindow* window, FirstScreenWatch firstScreen = {});
    ~QtDesktopWindow() override;

    bool isFullScreen() const override;
    void leaveFullScreen() override;
    bool isMaximized() const override;
    void unmaximize() override;
    bool isMinimized() const override;
    void restore() override;
    void setTitleBarNormal() override;
    void setSize(QSize size) override;
    void centreOnPointerScreen() override;
    void setMinimumSize(QSize size) override;
    void setTitle(const QString& title) override;
    void show() override;
    void focus() override;
    void hide() override;
    void minimize() override;
    void preventClose(std::function<void()> onClose) override;
    void setIcon(const QString& path) override;
    void whenFirstScreenShown(std::function<void()> shown) override;
    void destroy() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWindow> _window;
    FirstScreenWatch _firstScreen;
    std::function<void()> _onClose;
};

// The tray icon and its menu through QSystemTrayIcon. The icon (and with it the desktop's tray
// service) is made by the first call that needs it, not with the object.
class QtDesktopTray : public QObject, public DesktopTray {
    Q_OBJECT
public:
    QtDesktopTray();
    ~QtDesktopTray() override;

    bool isAvailable() const override;
    void setIcon(const QString& path) override;
    void setToolTip(const QString& text) override;
    void setMenu(const QList<TrayMenuItem>& items) override;
    void popUpMenu() override;
    void listen(Events events) override;
    void destroy() override;

    // Null until a call needed it.
    QSystemTrayIcon* icon() const { return _icon; }
    QMenu* menu() const { return _menu.get(); }

private:
    QSystemTrayIcon* _madeIcon();

    QSystemTrayIcon* _icon = nullptr;
    std::unique_ptr<QMenu> _menu;
    Events _events;
};

}  // namespace vant
