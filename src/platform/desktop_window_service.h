#pragma once

#include <QList>
#include <QObject>
#include <QSize>
#include <QString>

#include <functional>
#include <memory>

namespace vant {

// What the client asks of the desktop's window manager for its one main window.
class DesktopWindow {
public:
    virtual ~DesktopWindow() = default;
    virtual bool isFullScreen() const = 0;
    virtual void leaveFullScreen() = 0;
    virtual bool isMaximized() const = 0;
    virtual void unmaximize() = 0;
    virtual bool isMinimized() const = 0;
    virtual void restore() = 0;
    virtual void setTitleBarNormal() = 0;
    virtual void setSize(QSize size) = 0;
    // Centres the window within the available area of the screen under the pointer
    // (the primary screen when no screen holds it).
    virtual void centreOnPointerScreen() = 0;
    virtual void setMinimumSize(QSize size) = 0;
    virtual void setTitle(const QString& title) = 0;
    virtual void show() = 0;
    virtual void focus() = 0;
    virtual void hide() = 0;
    virtual void minimize() = 0;
    // From now on the close button only reports a close event (onWindowClose).
    virtual void preventClose(std::function<void()> onClose) = 0;
    virtual void setIcon(const QString& path) = 0;
    // Calls `shown` once, after the window has put its first screen on the display (not only
    // what stands in for it while the screen is built).
    virtual void whenFirstScreenShown(std::function<void()> shown) = 0;
    // Destroys the window; this ends the application.
    virtual void destroy() = 0;
};

// One entry of the tray's context menu.
struct TrayMenuItem {
    enum class Kind { Normal, Separator };
    QString key;
    Kind kind = Kind::Normal;
    QString label;
    bool enabled = true;
    bool operator==(const TrayMenuItem&) const = default;
};

// What the client asks of the desktop's system tray.
class DesktopTray {
public:
    struct Events {
        std::function<void()> leftButton;
        std::function<void()> rightButton;
        std::function<void(const QString& key)> menuItemClicked;
    };

    virtual ~DesktopTray() = default;
    // Whether the desktop shows tray icons at all.
    virtual bool isAvailable() const = 0;
    virtual void setIcon(const QString& path) = 0;
    virtual void setToolTip(const QString& text) = 0;
    virtual void setMenu(const QList<TrayMenuItem>& items) = 0;
    virtual void popUpMenu() = 0;
    virtual void listen(Events events) = 0;
    virtual void destroy() = 0;
};

// Configures the main window, keeps it from closing (closing hides it) and owns the tray
// icon with its menu. One per process. The tray and the window's icon are set up once the
// window shows its first screen: nothing of them is needed for that screen.
class DesktopWindowService : public QObject {
    Q_OBJECT
public:
    static DesktopWindowService& instance();

    DesktopWindowService();
    ~DesktopWindowService() override;

    static constexpr QSize windowSize{1024, 680};
    static constexpr QSize minimumWindowSize{900, 560};

    // Sets up the window at once and the tray once the window shows its first screen; a second
    // call does nothing.
    void initialize(std::shared_ptr<DesktopWindow> window, std::shared_ptr<DesktopTray> tray);
    bool isInitialized() const { return _initialized; }
    bool isTraySetUp() const { return _traySetUp; }

    // The tray menu, in order.
    static QList<TrayMenuItem> trayMenu();

    void onWindowClose();
    void onTrayMenuItemClick(const QString& key);
    void onTrayLeftButton();
    void onTrayRightButton();

private:
    friend class TestDesktopWindowService;

    // The tray icon file: beside the executable in its assets folder when it is there,
    // otherwise the copy built into the client.
    static QString _resolveTrayIconPath(const QString& executableDir);
    void _readyToShow();
    void _setUpTray();
    void _showWindow();

    bool _initialized = false;
    bool _traySetUp = false;
    std::shared_ptr<DesktopWindow> _window;
    std::shared_ptr<DesktopTray> _tray;
};

}  // namespace vant
