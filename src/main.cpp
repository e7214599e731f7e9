// Process entry of the client: the toolkit, the shell's load and the app root side by side
// (the app root's start-up runs beside the shell's load), then the window and the tray.
#include "platform/desktop_qt_platform.h"
#include "platform/desktop_window_service.h"
#include "screens/state/app_scope.h"
#include "shell/qml_engine.h"
#include "shell/startup_trace.h"
#include "widgets/painted_items.h"

#include "app/router.h"
#include "app/zavo_app.h"
#include "platform/tunnel_channels.h"
#include "providers/app_controller.h"

#include <QApplication>
#include <QLocale>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QScreen>

#include <functional>
#include <memory>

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
    if (controller->isReady()) {
        *ready = true;
        qCDebug(vant::lcTiming, "ready");
    }
    qCDebug(vant::lcTiming, "location %s", qPrintable(router->location()));
    vant::traceConnectButton(window);
}

// Calls `then` once the controller's start-up has ended (at once when it has).
void afterStartUp(vant::AppController* controller, QObject* context, std::function<void()> then)
{
    if (controller->isReady()) {
        then();
        return;
    }
    auto watch = std::make_shared<QMetaObject::Connection>();
    *watch = QObject::connect(controller, &vant::AppController::changed, context,
                              [controller, watch, then = std::move(then)] {
                                  if (!controller->isReady())
                                      return;
                                  QObject::disconnect(*watch);
                                  then();
                              });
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

    // 2. English (United States) is the one locale.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    vant::stampPhase("toolkit");

    // 3. The shell's load begins: its fonts are registered on a worker and its QML is compiled
    // on the engine's loader thread while the GUI thread goes on with the app root.
    QQmlApplicationEngine engine;
    vant::ShellLoader shell(engine);

    // 4. The app root before the window: its start-up reads the onboarding flag, asks the tunnel
    // helper and the secure store and opens the backend's connection while the shell loads, and
    // the router stands on the start-up's pane before any screen is built (it sets up the TLS
    // library on a worker meanwhile).
    vant::registerPlatformTunnelChannels();
    // The app root lives as long as the process. The tray's "Закрыть" ends the process without
    // disposing it: quitting leaves the tunnel as it is, and the next start takes it over.
    auto* root = new vant::ZavoApp();
    vant::AppScope::instance()->setController(root->controller());
    vant::AppScope::instance()->setRouter(root->router());
    vant::AppScope::instance()->setScreensBase(QUrl(QStringLiteral("qrc:/qt/qml/Vant/Screens/")));
    vant::stampPhase("app root");
    // The backdrop that stands in for the first screen is painted on a worker meanwhile, so the
    // window's first frame finds it ready.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const bool connected = root->controller()->vpnState() == vant::VpnConnectionState::connected;
        vant::BackdropLayer::paintAhead(
            vant::AppScope::windowSize(), screen->devicePixelRatio(),
            vant::AppScope::standInBackdropIntensity(root->router()->location(), connected));
    }

    // 5. The window once the shell is built; the tray once the start-up has ended and the window
    // shows its screen (a returning user's home pane is drawn with the backend's answer before
    // the tray is made).
    shell.whenBuilt([&app, root](QQuickWindow* window) {
        if (!window) {
            // Queued: the window may be built before the event loop runs, when an exit would be lost.
            QMetaObject::invokeMethod(&app, [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
            return;
        }
        vant::stampPhase("shell loaded");
        vant::traceWindow(window);
        const auto firstScreen = [window, controller = root->controller()](std::function<void()> shown) {
            afterStartUp(controller, window, [window, shown = std::move(shown)] {
                vant::afterFirstScreen(window, [shown] {
                    vant::stampPhase("first screen");
                    shown();
                    vant::stampPhase("tray");
                });
            });
        };
        vant::DesktopWindowService::instance().initialize(std::make_shared<vant::QtDesktopWindow>(window, firstScreen),
                                                          std::make_shared<vant::QtDesktopTray>());
        vant::stampPhase("window");
        traceAppRoot(*root, window);
    });
    return app.exec();
}
