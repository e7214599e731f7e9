#pragma once

#include "platform/desktop_window_service.h"

#include <QPointer>

class QMenu;
class QSystemTrayIcon;
class QWindow;

namespace vant {

// The main window as Qt shows it.
class QtDesktopWindow : public QObject, public DesktopWindow {
    Q_OBJECT
public:
    explicit QtDesktopWindow(QWindow* window);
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
    void destroy() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWindow> _window;
    std::function<void()> _onClose;
};

// The tray icon and its menu through QSystemTrayIcon.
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

    QSystemTrayIcon* icon() const { return _icon; }
    QMenu* menu() const { return _menu.get(); }

private:
    QSystemTrayIcon* _icon;
    std::unique_ptr<QMenu> _menu;
    Events _events;
};

}  // namespace vant
