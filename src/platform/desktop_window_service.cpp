#include "platform/desktop_window_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>

namespace vant {

namespace {
const QString trayIconFile = QStringLiteral("tray_icon.ico");
const QString builtInTrayIcon = QStringLiteral(":/assets/tray_icon.ico");
const QString title = QStringLiteral("VANT");
}  // namespace

DesktopWindowService& DesktopWindowService::instance()
{
    static DesktopWindowService service;
    return service;
}

DesktopWindowService::DesktopWindowService() = default;
DesktopWindowService::~DesktopWindowService() = default;

QList<TrayMenuItem> DesktopWindowService::trayMenu()
{
    return {
        {QStringLiteral("show"), TrayMenuItem::Kind::Normal, QStringLiteral("Открыть VANT"), true},
        {QString(), TrayMenuItem::Kind::Separator, QString(), true},
        {QStringLiteral("exit"), TrayMenuItem::Kind::Normal, QStringLiteral("Закрыть"), true},
    };
}

void DesktopWindowService::initialize(std::shared_ptr<DesktopWindow> window, std::shared_ptr<DesktopTray> tray)
{
    if (_initialized)
        return;
    _window = std::move(window);
    _tray = std::move(tray);

    // The window is shown once the event loop runs, apart from the rest of the set-up.
    QTimer::singleShot(0, this, &DesktopWindowService::_readyToShow);

    _window->preventClose([this] { onWindowClose(); });

    // The tray (the desktop's tray service, the menu's widgets) and the icon file wait until the
    // first screen is on display, so that they do not hold it back.
    _window->whenFirstScreenShown([service = QPointer<DesktopWindowService>(this)] {
        if (service)
            service->_setUpTray();
    });
    _initialized = true;
}

void DesktopWindowService::_setUpTray()
{
    if (_traySetUp || !_window || !_tray)
        return;
    const QString iconPath = _resolveTrayIconPath(QCoreApplication::applicationDirPath());
    _tray->setIcon(iconPath);
    _window->setIcon(iconPath);
    _tray->setToolTip(title);
    _tray->setMenu(trayMenu());
    _tray->listen({
        .leftButton = [this] { onTrayLeftButton(); },
        .rightButton = [this] { onTrayRightButton(); },
        .menuItemClicked = [this](const QString& key) { onTrayMenuItemClick(key); },
    });
    _traySetUp = true;
}

void DesktopWindowService::_readyToShow()
{
    if (!_window)
        return;
    _window->setTitleBarNormal();
    if (_window->isFullScreen())
        _window->leaveFullScreen();
    if (_window->isMaximized())
        _window->unmaximize();
    if (_window->isMinimized())
        _window->restore();
    _window->setSize(windowSize);
    _window->centreOnPointerScreen();
    _window->setMinimumSize(minimumWindowSize);
    _window->setTitle(title);
    _window->show();
    _window->focus();
}

QString DesktopWindowService::_resolveTrayIconPath(const QString& executableDir)
{
    const QString installed = QDir(executableDir).filePath(QStringLiteral("assets/") + trayIconFile);
    if (QFileInfo(installed).isFile())
        return installed;
    return builtInTrayIcon;
}

void DesktopWindowService::_showWindow()
{
    if (!_window)
        return;
    if (_window->isMinimized())
        _window->restore();
    _window->show();
    _window->focus();
}

void DesktopWindowService::onWindowClose()
{
    if (!_window)
        return;
    // Without a tray (none on this desktop, or not set up yet) there would be no way back to a
    // hidden window: minimise instead.
    if (_traySetUp && _tray->isAvailable())
        _window->hide();
    else
        _window->minimize();
}

void DesktopWindowService::onTrayLeftButton()
{
    _showWindow();
}

void DesktopWindowService::onTrayRightButton()
{
    if (_tray)
        _tray->popUpMenu();
}

void DesktopWindowService::onTrayMenuItemClick(const QString& key)
{
    if (key == QLatin1String("show")) {
        _showWindow();
    } else if (key == QLatin1String("exit")) {
        // The tray icon goes first, so that no icon is left behind in the tray.
        if (_traySetUp)
            _tray->destroy();
        if (_window)
            _window->destroy();
    }
}

}  // namespace vant
