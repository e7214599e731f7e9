// Process entry of the client: the platform, the window and the tray first, then the app root.
#include "platform/desktop_qt_platform.h"
#include "platform/desktop_window_service.h"
#include "shell/app_scope.h"
#include "shell/qml_engine.h"
#include "shell/startup_trace.h"

#include "app/router.h"
#include "app/zavo_app.h"
#include "platform/tunnel_channels.h"
#include "providers/app_controller.h"

#include <QApplication>
#include <QLocale>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>

#include <memory>

Q_IMPORT_QML_PLUGIN(VantPlugin)

namespace {

// For the benchmark, while "vant.timing" is on: every location, the end of the start-up, every
// connection state, and where the connect button is.
void traceAppRoot(vant::ZavoApp& root, QQuickWindow* window)
{
    if (!vant::lcTiming().isDebugEnabled())
        return;
    vant::Router* router = root.router();
    vant::AppController* controller = root.controller();
    QObject::connect(router, &vant::Router::locationChanged, window, [router, window] {
        qCDebug(vant::lcTiming, "location %s", qPrintable(router->location()));
        vant::traceConnectButton(window);
    });
    auto ready = std::make_shared<bool>(false);
    auto shown = std::make_shared<QString>();
    QObject::connect(controller, &vant::AppController::changed, window, [controller, ready, shown] {
        if (!*ready && controller->isReady()) {
            *ready = true;
            qCDebug(vant::lcTiming, "ready");
        }
        const QString state = vant::toString(controller->vpnState()).section(u'.', -1);
        if (state != *shown) {
            *shown = state;
            qCDebug(vant::lcTiming, "vpn %s", qPrintable(state));
        }
    });
    qCDebug(vant::lcTiming, "location %s", qPrintable(router->location()));
    vant::traceConnectButton(window);
}

}  // namespace

int main(int argc, char** argv)
{
    // 1. The toolkit (widgets are needed for the tray menu). The window is hidden, never
    // closed, and the tray's "Закрыть" ends the process.
    vant::stampPhase("entry");
    vant::chooseSceneGraph();
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("VANT"));
    QApplication::setApplicationName(QStringLiteral("VANT"));
    QApplication::setQuitOnLastWindowClosed(false);

    // 2. English (United States) is the one locale; the shell loads the bundled fonts.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    QQmlApplicationEngine engine;
    vant::stampPhase("toolkit");
    QQuickWindow* window = vant::loadShell(engine);
    if (!window)
        return 1;
    vant::stampPhase("shell loaded");
    vant::traceWindow(window);

    // 3. The window and the tray.
    vant::DesktopWindowService::instance().initialize(std::make_shared<vant::QtDesktopWindow>(window),
                                                      std::make_shared<vant::QtDesktopTray>());

    vant::stampPhase("window and tray");

    // 4. The app root, then the screens follow its router.
    vant::registerPlatformTunnelChannels();
    // The app root lives as long as the process. The tray's "Закрыть" ends the process without
    // disposing it: quitting leaves the tunnel as it is, and the next start takes it over.
    auto* root = new vant::ZavoApp();
    vant::AppScope::instance()->setController(root->controller());
    vant::AppScope::instance()->setRouter(root->router());
    vant::AppScope::instance()->setScreensBase(QUrl(QStringLiteral("qrc:/qt/qml/Vant/Screens/")));
    vant::stampPhase("app root");
    traceAppRoot(*root, window);
    return app.exec();
}
