// Process entry of the client: the platform, the window and the tray first, then the app root.
#include "platform/desktop_qt_platform.h"
#include "platform/desktop_window_service.h"
#include "shell/app_scope.h"
#include "shell/qml_engine.h"

#if VANT_HAS_APP_ROOT
#include "app/router.h"
#include "app/zavo_app.h"
#include "providers/app_controller.h"
#endif
#if VANT_HAS_TUNNEL_CHANNELS
#include "platform/tunnel_channels.h"
#endif

#include <QApplication>
#include <QLocale>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>

#include <memory>

Q_IMPORT_QML_PLUGIN(VantPlugin)

int main(int argc, char** argv)
{
    // 1. The toolkit (widgets are needed for the tray menu). The window is hidden, never
    // closed, and the tray's "Закрыть" ends the process.
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("VANT"));
    QApplication::setQuitOnLastWindowClosed(false);

    // 2. English (United States) is the one locale; the shell loads the bundled fonts.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    QQmlApplicationEngine engine;
    QQuickWindow* window = vant::loadShell(engine);
    if (!window)
        return 1;

    // 3. The window and the tray.
    vant::DesktopWindowService::instance().initialize(std::make_shared<vant::QtDesktopWindow>(window),
                                                      std::make_shared<vant::QtDesktopTray>());

    // 4. The app root, then the screens follow its router.
#if VANT_HAS_TUNNEL_CHANNELS
    vant::registerPlatformTunnelChannels();
#endif
#if VANT_HAS_APP_ROOT
    vant::ZavoApp root;
    vant::AppScope::instance()->setController(root.controller());
    vant::AppScope::instance()->setRouter(root.router());
#endif
    return app.exec();
}
