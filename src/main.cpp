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

int main(int argc, char** argv)
{
    // 1. The toolkit (widgets are needed for the tray menu). The window is hidden, never
    // closed, and the tray's "Закрыть" ends the process.
    vant::stampPhase("entry");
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
    if (vant::lcTiming().isDebugEnabled()) {
        QObject::connect(root->router(), &vant::Router::locationChanged, window, [root, window] {
            qCDebug(vant::lcTiming, "location %s", qPrintable(root->router()->location()));
            vant::traceConnectButton(window);
        });
        QObject::connect(root->controller(), &vant::AppController::changed, window, [root] {
            static bool ready = false;
            if (!ready && root->controller()->isReady()) {
                ready = true;
                qCDebug(vant::lcTiming, "ready");
            }
            static int shown = -1;
            const int state = int(root->controller()->vpnState());
            if (state == shown)
                return;
            shown = state;
            static const char* const names[] = {"disconnected", "connecting", "connected", "disconnecting", "error"};
            qCDebug(vant::lcTiming, "vpn %s", names[state]);
        });
        qCDebug(vant::lcTiming, "location %s", qPrintable(root->router()->location()));
        vant::traceConnectButton(window);
    }
    return app.exec();
}
