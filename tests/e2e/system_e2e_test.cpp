// The whole system as a user meets it: the development backend, the tunnel helper with a real
// full-tunnel WireGuard configuration to an exit peer, and the real client with its real QML,
// driven offscreen. system-e2e.sh brings the network (namespaces), the backend and the helper
// up and hands their addresses over; e2e-net.sh looks at the client namespace's traffic and
// state and plays the faults that happen outside the client.

#include "app/zavo_app.h"
#include "e2e_net.h"
#include "platform/tunnel_channels.h"
#include "shell/app_scope.h"
#include "shell/qml_engine.h"
#include "support/await.h"
#include "ui_foundation/qml_harness.h"

#include <QCoro/QCoroTimer>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSslCertificate>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(VantPlugin)
Q_IMPORT_QML_PLUGIN(Vant_ScreensPlugin)

using namespace vant;
using namespace std::chrono_literals;

namespace {

// Empty when the command of e2e-net.sh succeeded, else what it found.
QString net(const QStringList& command)
{
    const test::NetOutcome outcome = test::runNet(command);
    return outcome.ok ? QString() : command.join(u' ') + QStringLiteral(" failed:\n") + outcome.output;
}

#define VERIFY_NET(...)                                          \
    do {                                                         \
        const QString found_ = net({__VA_ARGS__});               \
        QVERIFY2(found_.isEmpty(), qPrintable(found_));          \
    } while (false)

// One run of the client: the shell's window with the app root behind it, as the process entry
// builds them, against the backend and the helper of this test.
class ClientRun {
public:
    ClientRun()
    {
        ZavoApp::Options options;
        options.baseUrl = QUrl(qEnvironmentVariable("VANT_E2E_BASE_URL"));
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.addCaCertificates(QSslCertificate::fromPath(qEnvironmentVariable("VANT_E2E_CA")));
        options.ssl = ssl;
        // Real timers, shorter than the client's own, so the test does not sit out 250 ms polls.
        options.delay = [](std::chrono::milliseconds) -> QCoro::Task<void> { co_await QCoro::sleepFor(100ms); };
        _app = std::make_unique<ZavoApp>(std::move(options));

        _window = loadShell(_engine);
        AppScope::instance()->setController(_app->controller());
        AppScope::instance()->setRouter(_app->router());
        AppScope::instance()->setScreensBase(QUrl(QStringLiteral("qrc:/qt/qml/Vant/Screens/")));
        if (_window) {
            _window->resize(1024, 680);
            _window->show();
        }
    }

    ~ClientRun()
    {
        // A message still on show has its pause pending: let it end, so that nothing is left
        // suspended when the window goes.
        waitFor([this] {
            QQuickItem* bar = item(QStringLiteral("messageBar"));
            return !bar || !bar->isVisible();
        }, 20s);
        AppScope::instance()->setController(nullptr);
        AppScope::instance()->setRouter(nullptr);
        AppScope::instance()->setScreensBase({});
    }

    QQuickWindow* window() const { return _window; }
    AppController* controller() const { return _app->controller(); }
    QString location() const { return _app->router()->location(); }

    QQuickItem* item(const QString& name) const { return _window ? test::findItem(_window->contentItem(), name) : nullptr; }
    QString text(const QString& name) const
    {
        QQuickItem* i = item(name);
        return i ? i->property("text").toString() : QString();
    }

    bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s)
    {
        return test::spinUntil(condition, timeout);
    }
    bool waitForItem(const QString& name)
    {
        return waitFor([&] {
            QQuickItem* i = item(name);
            return i && i->isVisible() && i->isEnabled();
        });
    }

    void click(const QString& name)
    {
        QVERIFY2(waitForItem(name), qPrintable(name + QStringLiteral(" is not there")));
        QQuickItem* i = item(name);
        const QPoint centre = i->mapToScene(QPointF(i->width() / 2, i->height() / 2)).toPoint();
        QTest::mouseClick(_window, Qt::LeftButton, {}, centre);
    }

    void type(const QString& field, const QByteArray& text)
    {
        click(field);
        for (char c : text)
            QTest::keyClick(_window, c);
    }

private:
    std::unique_ptr<ZavoApp> _app;
    QQmlApplicationEngine _engine;
    QQuickWindow* _window = nullptr;
};

}  // namespace

class SystemE2ETest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void registerPayConnectThroughTheFullTunnelDisconnectAndComeBack();
    void tunnelGoneOutsideTheClient_data();
    void tunnelGoneOutsideTheClient();
};

void SystemE2ETest::initTestCase()
{
    if (qEnvironmentVariableIsEmpty("VANT_E2E_BASE_URL"))
        QSKIP("run through system-e2e.sh, which starts the backend and the tunnel helper");
    QCoreApplication::setOrganizationName(QStringLiteral("VANT"));
    QCoreApplication::setApplicationName(QStringLiteral("VANT"));
    registerPlatformTunnelChannels();
}

void SystemE2ETest::registerPayConnectThroughTheFullTunnelDisconnectAndComeBack()
{
    const QByteArray login = "e2e-" + QByteArray::number(QDateTime::currentMSecsSinceEpoch() % 100000);
    {
        ClientRun client;
        QVERIFY(client.window());

        // A first start: the introduction, then the sign-in screen.
        QVERIFY(client.waitFor([&] { return client.location() == QStringLiteral("/onboarding"); }));
        for (int page = 0; page < 3; ++page)
            client.click(QStringLiteral("nextButton"));
        QVERIFY(client.waitFor([&] { return client.location() == QStringLiteral("/auth"); }));

        // Register.
        client.click(QStringLiteral("registerTab"));
        client.type(QStringLiteral("loginField"), login);
        client.type(QStringLiteral("passwordField"), "secret-1");
        client.click(QStringLiteral("submitButton"));
        QVERIFY(client.waitFor([&] { return client.location() == QStringLiteral("/home"); }));
        QVERIFY(client.waitFor([&] { return client.text(QStringLiteral("chipLabel")) == QStringLiteral("NO SUBSCRIPTION"); }));

        // Pay in test mode.
        client.click(QStringLiteral("buyButton"));
        QVERIFY(client.waitForItem(QStringLiteral("testModeNote")));
        client.click(QStringLiteral("payButton"));
        QVERIFY(client.waitFor([&] { return client.controller()->subscriptionActive(); }));
        QVERIFY(client.waitFor([&] { return client.text(QStringLiteral("chipLabel")) == QStringLiteral("READY TO CONNECT"); }));

        // Connect with the round button.
        client.click(QStringLiteral("connectButton"));
        QVERIFY2(client.waitFor([&] { return client.text(QStringLiteral("chipLabel")) == QStringLiteral("PROTECTED"); }, 60s),
                 qPrintable(client.controller()->vpnErrorText()));
        QVERIFY(test::tunnelLinkExists());

        // Everything, names included, goes through the tunnel; nothing else crosses the uplink.
        VERIFY_NET(QStringLiteral("probe"), QStringLiteral("tunnel"));

        // Disconnect: the uplink carries the traffic again, and nothing of the tunnel is left.
        client.click(QStringLiteral("connectButton"));
        QVERIFY(client.waitFor([&] { return client.text(QStringLiteral("chipLabel")) == QStringLiteral("READY TO CONNECT"); }, 60s));
        QVERIFY(!test::tunnelLinkExists());
        VERIFY_NET(QStringLiteral("probe"), QStringLiteral("plain"));

        // Sign out, then sign in again.
        client.click(QStringLiteral("navTile2"));
        client.click(QStringLiteral("logoutButton"));
        QVERIFY(client.waitFor([&] { return client.location() == QStringLiteral("/auth"); }));
        client.type(QStringLiteral("loginField"), login);
        client.type(QStringLiteral("passwordField"), "secret-1");
        client.click(QStringLiteral("submitButton"));
        QVERIFY(client.waitFor([&] { return client.location() == QStringLiteral("/home"); }));
    }

    // The next start finds the session in the keyring and goes straight home.
    ClientRun again;
    QVERIFY(again.waitFor([&] { return again.controller()->isReady(); }));
    QCOMPARE(again.location(), QStringLiteral("/home"));
    QVERIFY(again.controller()->isSignedIn());
    QCOMPARE(again.controller()->userLogin(), QString::fromLatin1(login));
    QVERIFY(again.waitFor([&] { return again.text(QStringLiteral("chipLabel")) == QStringLiteral("READY TO CONNECT"); }));
}

// The tunnel goes away while the client shows it connected: the client notices, says so,
// and the next press connects again; an interface deleted outside the client is rebuilt by
// the helper instead. Runs after the test above, with its stored session.
void SystemE2ETest::tunnelGoneOutsideTheClient_data()
{
    QTest::addColumn<QString>("outside");
    // A service restart stops the helper with SIGTERM, which takes its tunnel down.
    QTest::newRow("helper restarted while connected") << QStringLiteral("helper-restart");
    QTest::newRow("interface deleted outside the client") << QStringLiteral("link-delete");
}

void SystemE2ETest::tunnelGoneOutsideTheClient()
{
    QFETCH(QString, outside);
    if (test::tunnelLinkExists())  // an earlier row that failed half-way: start from no tunnel
        VERIFY_NET(QStringLiteral("helper-restart"));

    ClientRun client;
    QVERIFY(client.waitFor([&] { return client.controller()->isReady(); }));
    QVERIFY(client.controller()->isSignedIn());
    QVERIFY(client.waitFor([&] { return client.text(QStringLiteral("chipLabel")) == QStringLiteral("READY TO CONNECT"); }));

    client.click(QStringLiteral("connectButton"));
    QVERIFY2(client.waitFor([&] { return client.text(QStringLiteral("chipLabel")) == QStringLiteral("PROTECTED"); }, 60s),
             qPrintable(client.controller()->vpnErrorText()));

    VERIFY_NET(outside);
    if (outside == QLatin1String("link-delete")) {
        // Not the user's stop: the helper rebuilds the tunnel by itself, its protection
        // holding; the window says so meanwhile and is PROTECTED again once it is back.
        QVERIFY(client.waitFor([&] {
            return client.text(QStringLiteral("messageText")) == QStringLiteral("Восстанавливаем соединение…");
        }));
        QVERIFY2(client.waitFor([&] { return client.text(QStringLiteral("chipLabel")) == QStringLiteral("PROTECTED"); }, 60s),
                 qPrintable(client.text(QStringLiteral("chipLabel"))));
        VERIFY_NET(QStringLiteral("probe"), QStringLiteral("tunnel"));
        client.click(QStringLiteral("connectButton"));
        QVERIFY(client.waitFor([&] { return client.text(QStringLiteral("chipLabel")) == QStringLiteral("READY TO CONNECT"); }, 60s));
        VERIFY_NET(QStringLiteral("probe"), QStringLiteral("plain"));
        return;
    }
    QVERIFY2(client.waitFor([&] { return !test::tunnelLinkExists(); }),
             "the tunnel interface is still there (a helper that stops takes its tunnel down)");

    // The client follows the real tunnel, without a press.
    QVERIFY2(client.waitFor([&] { return client.text(QStringLiteral("chipLabel")) == QStringLiteral("READY TO CONNECT"); }, 40s),
             qPrintable(client.text(QStringLiteral("chipLabel"))));
    QVERIFY(client.waitFor([&] { return client.text(QStringLiteral("messageText")) == QStringLiteral("Соединение прервано"); }));
    QVERIFY(!client.controller()->busy());
    QVERIFY(client.controller()->isSignedIn());

    // The next press connects, through the tunnel again; the one after disconnects cleanly.
    client.click(QStringLiteral("connectButton"));
    QVERIFY2(client.waitFor([&] { return client.text(QStringLiteral("chipLabel")) == QStringLiteral("PROTECTED"); }, 60s),
             qPrintable(client.controller()->vpnErrorText()));
    VERIFY_NET(QStringLiteral("probe"), QStringLiteral("tunnel"));
    client.click(QStringLiteral("connectButton"));
    QVERIFY(client.waitFor([&] { return client.text(QStringLiteral("chipLabel")) == QStringLiteral("READY TO CONNECT"); }, 60s));
    VERIFY_NET(QStringLiteral("probe"), QStringLiteral("plain"));
}

QTEST_MAIN(SystemE2ETest)
#include "system_e2e_test.moc"
