// The whole system as a user meets it: the development backend, the tunnel helper with a real
// WireGuard tunnel to an exit peer, and the real client with its real QML, driven offscreen.
// system-e2e.sh brings the backend and the helper up and hands their addresses over.

#include "app/zavo_app.h"
#include "platform/tunnel_channels.h"
#include "shell/app_scope.h"
#include "shell/qml_engine.h"
#include "support/await.h"
#include "ui_foundation/qml_harness.h"

#include <QCoro/QCoroTimer>
#include <QProcess>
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

bool linkExists(const QString& name)
{
    QProcess ip;
    ip.start(QStringLiteral("ip"), {QStringLiteral("link"), QStringLiteral("show"), name});
    ip.waitForFinished();
    return ip.exitStatus() == QProcess::NormalExit && ip.exitCode() == 0;
}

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
    void registerPayConnectPingDisconnectAndComeBack();
};

void SystemE2ETest::initTestCase()
{
    if (qEnvironmentVariableIsEmpty("VANT_E2E_BASE_URL"))
        QSKIP("run through system-e2e.sh, which starts the backend and the tunnel helper");
    QCoreApplication::setOrganizationName(QStringLiteral("VANT"));
    QCoreApplication::setApplicationName(QStringLiteral("VANT"));
    registerPlatformTunnelChannels();
}

void SystemE2ETest::registerPayConnectPingDisconnectAndComeBack()
{
    const QString exitAddress = qEnvironmentVariable("VANT_E2E_EXIT_ADDRESS");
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
        QVERIFY(linkExists(QStringLiteral("zavo0")));

        // Traffic passes through the tunnel to the exit peer.
        QProcess ping;
        ping.start(QStringLiteral("ping"), {QStringLiteral("-c"), QStringLiteral("3"), QStringLiteral("-W"),
                                            QStringLiteral("3"), exitAddress});
        QVERIFY(ping.waitForFinished(20000));
        QVERIFY2(ping.exitCode() == 0, ping.readAllStandardOutput().constData());

        // Disconnect.
        client.click(QStringLiteral("connectButton"));
        QVERIFY(client.waitFor([&] { return client.text(QStringLiteral("chipLabel")) == QStringLiteral("READY TO CONNECT"); }, 60s));
        QVERIFY(!linkExists(QStringLiteral("zavo0")));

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

QTEST_MAIN(SystemE2ETest)
#include "system_e2e_test.moc"
