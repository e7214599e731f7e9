// Renders every screen and pane in the states worth looking at into PNG files:
// vant_render_screen_pictures <folder> <width> <height>. Run under a real X server:
//   QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x800x24" vant_render_screen_pictures out 1024 680
// With VANT_QML_DIR set, the QML modules come from that folder (a copy of build/qml whose
// qmldir files lose their "prefer" line, with other versions of the QML files): pictures of
// another version of the screens over this build, for before/after comparisons.

#include "screens_harness.h"

#include "screens/state/app_scope.h"
#include "shell/qml_engine.h"
#include "ui_foundation/qml_harness.h"

#include <QDir>
#include <QApplication>
#include <QImage>
#include <QQuickItem>
#include <QTest>

#include <cstdio>
#include <functional>

using namespace vant;
using namespace vant::test;

namespace {

struct Picture {
    const char* name;
    const char* screen;
    // Puts the controller into the state to show (before the screen is built).
    std::function<void(ScreensHarness&)> before;
    // Acts on the built screen (after it is shown).
    std::function<void(ScreensHarness&, QmlHarness&, QQuickItem*)> after;
};

void click(QmlHarness& qml, QQuickItem* root, const QString& name)
{
    if (QQuickItem* i = findItem(root, name))
        QTest::mouseClick(qml.window(), Qt::LeftButton, {},
                          i->mapToScene(QPointF(i->width() / 2, i->height() / 2)).toPoint());
}

// Presses Tab until the control of that name has the keyboard focus and shows it (at most a
// dozen times).
void tabTo(QmlHarness& qml, const char* name)
{
    for (int i = 0; i < 12; ++i) {
        const QQuickItem* focused = qml.window()->activeFocusItem();
        if (focused && focused->objectName() == QLatin1String(name) && focused->property("visualFocus").toBool())
            return;
        QTest::keyClick(qml.window(), Qt::Key_Tab);
    }
}

void connectRoutes(ScreensHarness& h)
{
    h.initTunnel();
    h.routeConnect();
}

}  // namespace

int main(int argc, char** argv)
{
    vant::chooseSceneGraph();  // the client's own
    QApplication app(argc, argv);  // as the client's own; QTest's clicks expect one
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <folder> <width> <height>\n", argv[0]);
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const QSize size(QString::fromLocal8Bit(argv[2]).toInt(), QString::fromLocal8Bit(argv[3]).toInt());
    QDir().mkpath(folder);

    const QJsonObject paid = subscriptionAnswer(true, true);
    const QJsonObject testMode{{"active", false}, {"price", QJsonObject{{"amount", "0"}}}};
    const QJsonObject unpaid{{"active", false}, {"price", QJsonObject{{"amount", "149"}}}};

    const QList<Picture> pictures = {
        {"auth", "AuthScreen", [](ScreensHarness& h) { h.startSignedOut(); }, {}},
        {"auth-error", "AuthScreen",
         [](ScreensHarness& h) {
             h.startSignedOut();
             h.server.route("POST", "/api/v1/auth/login",
                            HttpResponse::json(401, {{"error", "Неверный логин или пароль"}}));
         },
         [](ScreensHarness& h, QmlHarness& qml, QQuickItem* root) {
             click(qml, root, "loginField");
             for (char c : QByteArray("alice"))
                 QTest::keyClick(qml.window(), c);
             click(qml, root, "passwordField");
             for (char c : QByteArray("wrong-password"))
                 QTest::keyClick(qml.window(), c);
             click(qml, root, "submitButton");
             spinUntil([&] { return !h.server.requests().isEmpty() && !h.controller.busy(); });
         }},
        // No connection to the backend: the plain Russian text under the form.
        {"auth-no-connection", "AuthScreen",
         [](ScreensHarness& h) {
             h.startSignedOut();
             h.server.route("POST", "/api/v1/auth/login", HttpResponse::drop());
         },
         [](ScreensHarness& h, QmlHarness& qml, QQuickItem* root) {
             click(qml, root, "loginField");
             for (char c : QByteArray("alice"))
                 QTest::keyClick(qml.window(), c);
             click(qml, root, "passwordField");
             for (char c : QByteArray("secret-password"))
                 QTest::keyClick(qml.window(), c);
             click(qml, root, "submitButton");
             spinUntil([&] { return !h.server.requests().isEmpty() && !h.controller.busy(); });
         }},
        // The subscription could not be read: a retry instead of BUY.
        {"home-subscription-unknown", "HomeScreen",
         [&](ScreensHarness& h) {
             h.startSignedOut();
             h.initTunnel();
             h.server.route("POST", "/api/v1/auth/login", HttpResponse::json(200, authAnswer("tok-1")));
             h.server.route("GET", "/api/v1/subscription",
                            HttpResponse::raw(503, "<html><body>Service Unavailable</body></html>", "text/html"));
             // Signed in all the same; the failed read comes back to the caller.
             try {
                 awaitTask(h.controller.login(QStringLiteral("alice"), QStringLiteral("secret")));
             } catch (const std::exception&) {
             }
         },
         {}},
        {"auth-validation", "AuthScreen", [](ScreensHarness& h) { h.startSignedOut(); },
         [](ScreensHarness&, QmlHarness& qml, QQuickItem* root) { click(qml, root, "submitButton"); }},
        {"onboarding-1", "OnboardingScreen", [](ScreensHarness&) {}, {}},
        {"onboarding-3", "OnboardingScreen", [](ScreensHarness&) {},
         [](ScreensHarness&, QmlHarness&, QQuickItem* root) {
             if (QQuickItem* pager = findItem(root, "pager")) {
                 pager->setProperty("highlightMoveDuration", 0);
                 pager->setProperty("currentIndex", 2);
             }
         }},
        {"home-disconnected", "HomeScreen",
         [&](ScreensHarness& h) {
             h.startSignedIn(paid);
             connectRoutes(h);
         },
         {}},
        {"home-no-subscription", "HomeScreen",
         [&](ScreensHarness& h) {
             h.startSignedIn(unpaid);
             h.initTunnel();
         },
         {}},
        {"home-connecting", "HomeScreen",
         [&](ScreensHarness& h) {
             h.startSignedIn(paid);
             connectRoutes(h);
         },
         [](ScreensHarness& h, QmlHarness& qml, QQuickItem* root) {
             h.server.hold();
             click(qml, root, "connectButton");
             spinUntil([&] { return h.server.heldCount() == 1; });
         }},
        {"home-connected", "HomeScreen",
         [&](ScreensHarness& h) {
             h.startSignedIn(paid);
             connectRoutes(h);
             h.tunnel->script("stage", {"disconnected", "connected"});
             awaitTask(h.controller.toggleVpn());
         },
         {}},
        {"home-error", "HomeScreen",
         [&](ScreensHarness& h) {
             h.startSignedIn(paid);
             connectRoutes(h);
             h.tunnel->failAlways("start");
         },
         [](ScreensHarness& h, QmlHarness& qml, QQuickItem* root) {
             click(qml, root, "connectButton");
             spinUntil([&] { return h.controller.vpnState() == VpnConnectionState::error && !h.controller.busy(); });
         }},
        {"subscription-test-mode", "HomeScreen", [&](ScreensHarness& h) { h.startSignedIn(testMode); },
         [](ScreensHarness&, QmlHarness& qml, QQuickItem* root) { click(qml, root, "navTile1"); }},
        {"subscription-paid-mode", "HomeScreen", [&](ScreensHarness& h) { h.startSignedIn(unpaid); },
         [](ScreensHarness&, QmlHarness& qml, QQuickItem* root) { click(qml, root, "navTile1"); }},
        // The busy filled button: the dark ring on the half-strength Accent.
        {"subscription-paying", "HomeScreen", [&](ScreensHarness& h) { h.startSignedIn(unpaid); },
         [](ScreensHarness& h, QmlHarness& qml, QQuickItem* root) {
             click(qml, root, "navTile1");
             h.server.hold();
             click(qml, root, "payButton");
             spinUntil([&] { return h.server.heldCount() == 1; });
         }},
        // Keyboard focus: Tab from the sidebar tiles to the round button.
        {"home-keyboard-focus", "HomeScreen",
         [&](ScreensHarness& h) {
             h.startSignedIn(paid);
             connectRoutes(h);
         },
         [](ScreensHarness&, QmlHarness& qml, QQuickItem*) { tabTo(qml, "connectButton"); }},
        // A sign-in tab with the keyboard focus (the corner of the window stays clear).
        {"auth-tab-focus", "AuthScreen", [](ScreensHarness& h) { h.startSignedOut(); },
         [](ScreensHarness&, QmlHarness&, QQuickItem* root) {
             if (QQuickItem* tab = findItem(root, "signInTab"))
                 tab->forceActiveFocus(Qt::TabFocusReason);
         }},
        // The subscription tile clicked, then the home tile.
        {"home-after-tile-clicks", "HomeScreen", [&](ScreensHarness& h) { h.startSignedIn(paid); },
         [](ScreensHarness&, QmlHarness& qml, QQuickItem* root) {
             click(qml, root, "navTile1");
             QTest::qWait(100);
             click(qml, root, "navTile0");
         }},
        // The round button pressed with Space: connected, it keeps the focus and its ring.
        {"home-ring-after-press", "HomeScreen",
         [&](ScreensHarness& h) {
             h.startSignedIn(paid);
             connectRoutes(h);
             // The tunnel is up from its start on.
             h.tunnel->onCall([&h](const FakeTunnel::Call& call) {
                 if (call.method == QStringLiteral("start"))
                     h.tunnel->script("stage", {"connected"});
             });
         },
         [](ScreensHarness& h, QmlHarness& qml, QQuickItem*) {
             tabTo(qml, "connectButton");
             QTest::keyClick(qml.window(), Qt::Key_Space);
             spinUntil([&] { return h.controller.vpnState() == VpnConnectionState::connected && !h.controller.busy(); });
         }},
        {"onboarding-2", "OnboardingScreen", [](ScreensHarness&) {},
         [](ScreensHarness&, QmlHarness&, QQuickItem* root) {
             if (QQuickItem* pager = findItem(root, "pager")) {
                 pager->setProperty("highlightMoveDuration", 0);
                 pager->setProperty("currentIndex", 1);
             }
         }},
        {"settings", "HomeScreen", [&](ScreensHarness& h) { h.startSignedIn(paid); },
         [](ScreensHarness&, QmlHarness& qml, QQuickItem* root) { click(qml, root, "navTile2"); }},
        {"route-paywall", "PaywallScreen", [&](ScreensHarness& h) { h.startSignedIn(unpaid); }, {}},
        {"route-settings", "SettingsScreen", [&](ScreensHarness& h) { h.startSignedIn(paid); }, {}},
    };

    int failures = 0;
    for (const Picture& p : pictures) {
        ScreensHarness h;
        QmlHarness qml;
        if (const QString dir = qEnvironmentVariable("VANT_QML_DIR"); !dir.isEmpty())
            qml.engine().addImportPath(dir);
        AppScope::instance()->setController(&h.controller);
        AppScope::instance()->setRouter(&h.router);
        p.before(h);
        QQuickItem* root = qml.load(QStringLiteral("import Vant.Screens\n%1 {}").arg(QLatin1String(p.screen)), size);
        if (!root) {
            ++failures;
            continue;
        }
        QTest::qWait(50);
        if (p.after)
            p.after(h, qml, root);
        QTest::qWait(700);  // past the fade-in
        const QString file = QStringLiteral("%1/%2-%3x%4.png").arg(folder, QLatin1String(p.name)).arg(size.width()).arg(size.height());
        if (!qml.render().save(file))
            ++failures;
        h.server.release();
        h.tunnel->stopFailing("start");
        AppScope::instance()->setController(nullptr);
        AppScope::instance()->setRouter(nullptr);
    }
    return failures == 0 ? 0 : 1;
}
