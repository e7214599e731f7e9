// The whole system as a user meets it: the development backend, the tunnel helper with a real
// full-tunnel WireGuard configuration to an exit peer, and the real client with its real QML,
// driven offscreen. system-e2e.sh brings the network (namespaces), the backend and the helper
// up and hands their addresses over; e2e-net.sh looks at the client namespace's traffic and
// state and plays the faults that happen outside the client.

#include "app/zavo_app.h"
#include "e2e_net.h"
#include "platform/tunnel_channels.h"
#include "screens/state/app_scope.h"
#include "shell/qml_engine.h"
#include "support/await.h"
#include "ui_foundation/qml_harness.h"

#include <QCoro/QCoroTimer>
#include <QElapsedTimer>
#include <QApplication>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSslCertificate>
#include <QTextStream>
#include <QTest>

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
// builds them, against a backend of this test (by default the one with the users' full
// tunnel; "VANT_E2E_SPLIT" for the one whose tunnel is split) and its helper.
class ClientRun {
public:
    explicit ClientRun(const char* backend = "VANT_E2E")
    {
        ZavoApp::Options options;
        options.baseUrl = QUrl(qEnvironmentVariable((QByteArray(backend) + "_BASE_URL").constData()));
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.addCaCertificates(QSslCertificate::fromPath(qEnvironmentVariable((QByteArray(backend) + "_CA").constData())));
        options.ssl = ssl;
        // Real timers, shorter than the client's own, so the test does not sit out 250 ms polls.
        options.delay = [](std::chrono::milliseconds) -> QCoro::Task<void> { co_await QCoro::sleepFor(100ms); };
        _app = std::make_unique<ZavoApp>(std::move(options));

        // As the process entry does: the screens' scope before the shell.
        AppScope::instance()->setController(_app->controller());
        AppScope::instance()->setRouter(_app->router());
        AppScope::instance()->setScreensBase(QUrl(QStringLiteral("qrc:/qt/qml/Vant/Screens/")));
        _window = loadShell(_engine);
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

    void click(const QString& name) { QVERIFY2(press(name), qPrintable(name + QStringLiteral(" is not there"))); }
    // A click, outside a test function too; false when the item does not show.
    bool press(const QString& name)
    {
        if (!waitForItem(name))
            return false;
        QQuickItem* i = item(name);
        // A screen just made may not be laid out yet: click where the item stays, in a window
        // that shows.
        QPoint centre;
        const bool settled = waitFor([&] {
            if (!_window->isExposed() || i->width() <= 0 || i->height() <= 0)
                return false;
            const QPoint now = i->mapToScene(QPointF(i->width() / 2, i->height() / 2)).toPoint();
            const bool same = now == centre;
            centre = now;
            return same;
        });
        if (!settled)
            return false;
        QTest::mouseClick(_window, Qt::LeftButton, {}, centre);
        return true;
    }

    void type(const QString& field, const QByteArray& text)
    {
        click(field);
        for (char c : text)
            QTest::keyClick(_window, c);
    }

    QString chip() const { return text(QStringLiteral("chipLabel")); }

private:
    std::unique_ptr<ZavoApp> _app;
    QQmlApplicationEngine _engine;
    QQuickWindow* _window = nullptr;
};

// From the sign-in screen: a new account, paid in test mode, ready to connect.
void registerAndPay(ClientRun& client, const QByteArray& login)
{
    client.click(QStringLiteral("registerTab"));
    QVERIFY2(client.waitFor([&] { return client.item(QStringLiteral("authTabs"))->property("currentIndex").toInt() == 1; }),
             "the registration tab was not chosen");
    client.type(QStringLiteral("loginField"), login);
    client.type(QStringLiteral("passwordField"), "secret-1");
    client.click(QStringLiteral("submitButton"));
    QVERIFY2(client.waitFor([&] { return client.location() == QStringLiteral("/home"); }),
             qPrintable(QStringLiteral("at %1, the sign-in screen says \"%2\"")
                            .arg(client.location(), client.text(QStringLiteral("authError")))));
    QVERIFY(client.waitFor([&] { return client.chip() == QStringLiteral("NO SUBSCRIPTION"); }));

    // Pay in test mode.
    client.click(QStringLiteral("buyButton"));
    QVERIFY(client.waitForItem(QStringLiteral("testModeNote")));
    client.click(QStringLiteral("payButton"));
    QVERIFY(client.waitFor([&] { return client.controller()->subscriptionActive(); }));
    QVERIFY(client.waitFor([&] { return client.chip() == QStringLiteral("READY TO CONNECT"); }));
}

QByteArray newLogin()
{
    return "e2e-" + QByteArray::number(QDateTime::currentMSecsSinceEpoch() % 100000);
}

// One row of the leak matrix on the client namespace's uplink: a capture, and a pinger, a TCP
// connect loop and a DNS query loop to the internet host running throughout (e2e-net.sh
// leak-start / leak-stop). A row that fails half-way ends them with it.
class LeakWatch {
public:
    struct Count {
        bool ok = false;
        int leaks = -1;     // packets outside the tunnel, as the kind of tunnel counts them
        int answered = -1;  // pings answered
        QString output;     // the count's line, then the first of those packets
    };

    explicit LeakWatch(QString row) : _row(std::move(row))
    {
        const test::NetOutcome started = test::runNet({QStringLiteral("leak-start"), _row});
        _startError = started.ok ? QString() : QStringLiteral("leak-start failed:\n") + started.output;
        _clock.start();
    }
    ~LeakWatch()
    {
        if (!_stopped)
            stop(QStringLiteral("full"));
    }

    QString startError() const { return _startError; }
    std::chrono::milliseconds elapsed() const { return std::chrono::milliseconds(_clock.elapsed()); }

    // "full": every packet but WireGuard to the exit peer, ARP, DHCP and IPv6 neighbour
    // discovery; "split": every packet to or from the tunnelled range.
    Count stop(const QString& kind)
    {
        _stopped = true;
        const test::NetOutcome outcome = test::runNet({QStringLiteral("leak-stop"), _row, kind});
        Count count;
        count.output = outcome.output.trimmed();
        static const QRegularExpression line(QStringLiteral("^LEAKS row=\\S+ count=(\\d+) answered=(\\d+)$"),
                                             QRegularExpression::MultilineOption);
        const auto match = line.match(outcome.output);
        count.ok = outcome.ok && match.hasMatch();
        if (count.ok) {
            count.leaks = match.captured(1).toInt();
            count.answered = match.captured(2).toInt();
        }
        return count;
    }

private:
    QString _row;
    QString _startError;
    QElapsedTimer _clock;
    bool _stopped = false;
};

}  // namespace

class SystemE2ETest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void registerPayConnectThroughTheFullTunnelDisconnectAndComeBack();
    void tunnelGoneOutsideTheClient_data();
    void tunnelGoneOutsideTheClient();
    void leakMatrix_data();
    void leakMatrix();

private:
    void signInToSplitTunnel(std::unique_ptr<ClientRun>& client);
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
    const QByteArray login = newLogin();
    {
        ClientRun client;
        QVERIFY(client.window());

        // A first start: the introduction, then the sign-in screen.
        QVERIFY(client.waitFor([&] { return client.location() == QStringLiteral("/onboarding"); }));
        for (int page = 0; page < 3; ++page)
            client.click(QStringLiteral("nextButton"));
        QVERIFY(client.waitFor([&] { return client.location() == QStringLiteral("/auth"); }));

        // Register and pay.
        registerAndPay(client, login);
        if (QTest::currentTestFailed())
            return;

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

// The leak matrix: while the user wants the VPN, nothing meant for the tunnel crosses the
// uplink outside it, whatever happens to the tunnel, the helper or the client; after the
// user's own disconnect ordinary traffic flows again and the helper's firewall table is gone.
// Each row connects, plays its fault while background traffic runs and the uplink is
// captured, checks the count and what the window shows, and disconnects. The count of every
// row is printed on one line: "LEAKS row=<row> count=<n> answered=<pings answered>".
void SystemE2ETest::leakMatrix_data()
{
    QTest::addColumn<QString>("fault");  // e2e-net.sh's command, or one of the client's own
    QTest::addColumn<QString>("shows");  // the chip afterwards; "heals": recovering, then PROTECTED
    QTest::addColumn<bool>("split");     // the split-tunnel backend's configuration
    const QString heals = QStringLiteral("heals");
    const QString protectedChip = QStringLiteral("PROTECTED");
    // The exit peer ignores handshakes: the tunnel stays connecting while the traffic runs.
    QTest::newRow("connecting") << QStringLiteral("handshake-held") << QStringLiteral("CONNECTING") << false;
    QTest::newRow("connected") << QString() << protectedChip << false;
    QTest::newRow("wireguard-go-killed") << QStringLiteral("wg-kill") << heals << false;
    QTest::newRow("interface-deleted") << QStringLiteral("link-delete") << heals << false;
    QTest::newRow("interface-set-down") << QStringLiteral("link-down") << heals << false;
    QTest::newRow("uplink-address-changed") << QStringLiteral("uplink-move") << heals << false;
    // The tunnel outlives its helper; the helper started again takes it over, and the window
    // stays PROTECTED.
    QTest::newRow("helper-sigkilled") << QStringLiteral("helper-kill") << protectedChip << false;
    // A client in a process of its own connects and is killed (SIGKILL); a new client finds
    // the tunnel up.
    QTest::newRow("client-killed") << QStringLiteral("client-kill") << protectedChip << false;
    QTest::newRow("user-disconnect") << QStringLiteral("press") << QStringLiteral("READY TO CONNECT") << false;
    QTest::newRow("split-tunnel-dropped") << QStringLiteral("wg-kill") << heals << true;
}

void SystemE2ETest::signInToSplitTunnel(std::unique_ptr<ClientRun>& client)
{
    {
        ClientRun full;
        QVERIFY(full.waitFor([&] { return full.controller()->isReady(); }));
        if (full.controller()->isSignedIn()) {
            full.click(QStringLiteral("navTile2"));
            full.click(QStringLiteral("logoutButton"));
            QVERIFY(full.waitFor([&] { return full.location() == QStringLiteral("/auth"); }));
        }
    }
    client = std::make_unique<ClientRun>("VANT_E2E_SPLIT");
    QVERIFY(client->waitFor([&] { return client->controller()->isReady(); }));
    if (client->location() == QStringLiteral("/onboarding")) {
        for (int page = 0; page < 3; ++page)
            client->click(QStringLiteral("nextButton"));
    }
    QVERIFY(client->waitFor([&] { return client->location() == QStringLiteral("/auth"); }));
    registerAndPay(*client, newLogin());
}

void SystemE2ETest::leakMatrix()
{
    QFETCH(QString, fault);
    QFETCH(QString, shows);
    QFETCH(bool, split);
    const QString row = QString::fromLatin1(QTest::currentDataTag());
    const QString protectedChip = QStringLiteral("PROTECTED");
    const bool heals = shows == QLatin1String("heals");
    const bool userStops = fault == QLatin1String("press");
    const bool holdHandshake = fault == QLatin1String("handshake-held");

    if (test::tunnelLinkExists())  // an earlier row that failed half-way: start from no tunnel
        VERIFY_NET(QStringLiteral("helper-restart"));
    // What a row changes outside the client goes back even when it fails half-way.
    const auto restore = qScopeGuard([] {
        test::runNet({QStringLiteral("handshake"), QStringLiteral("release")});
        test::runNet({QStringLiteral("uplink-back")});
    });

    std::unique_ptr<ClientRun> client;
    QProcess killed;  // the client of the client-kill row
    if (fault == QLatin1String("client-kill")) {
        killed.setProgram(QCoreApplication::applicationFilePath());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("VANT_E2E_CONNECTED_CLIENT"), QStringLiteral("1"));
        killed.setProcessEnvironment(env);
        killed.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        killed.start();
        QVERIFY(test::spinUntil([&] { return killed.canReadLine() || killed.state() == QProcess::NotRunning; }, 90s));
        const QByteArray said = killed.readLine().trimmed();
        QVERIFY2(said == "PROTECTED", said.constData());
    } else if (split) {
        signInToSplitTunnel(client);
        if (QTest::currentTestFailed())
            return;
    } else {
        client = std::make_unique<ClientRun>();
        QVERIFY(client->waitFor([&] { return client->controller()->isReady(); }));
        QVERIFY(client->controller()->isSignedIn());
        QVERIFY(client->waitFor([&] { return client->chip() == QStringLiteral("READY TO CONNECT"); }));
    }

    if (holdHandshake)
        VERIFY_NET(QStringLiteral("handshake"), QStringLiteral("hold"));
    if (client)  // else the other process has connected
        client->click(QStringLiteral("connectButton"));
    if (holdHandshake) {
        // The helper is making the tunnel: its interface is there, no handshake yet.
        QVERIFY2(client->waitFor([&] { return test::tunnelLinkExists() && client->chip() == QStringLiteral("CONNECTING"); }),
                 qPrintable(client->chip()));
    } else if (client) {
        QVERIFY2(client->waitFor([&] { return client->chip() == protectedChip; }, 60s),
                 qPrintable(client->controller()->vpnErrorText()));
    }

    LeakWatch watch(row);
    QVERIFY2(watch.startError().isEmpty(), qPrintable(watch.startError()));

    QString faultError;
    if (fault == QLatin1String("client-kill")) {
        killed.kill();
        killed.waitForFinished();
    } else if (userStops)
        client->click(QStringLiteral("connectButton"));
    else if (!fault.isEmpty() && !holdHandshake)
        faultError = net({fault});

    // What the window shows meanwhile; checked after the count, so that every row's count is
    // printed even where the window is wrong.
    bool sawRecovering = true;
    bool shown = false;
    if (heals) {
        sawRecovering = client->waitFor([&] {
            return client->text(QStringLiteral("messageText")) == QStringLiteral("Восстанавливаем соединение…");
        }, 20s);
        shown = client->waitFor([&] { return client->chip() == protectedChip; }, 60s);
    } else if (!client) {
        test::spinUntil([&] { return watch.elapsed() >= 2s; }, 5s);
        client = std::make_unique<ClientRun>();
        shown = client->waitFor([&] { return client->chip() == shows; });
    } else {
        shown = client->waitFor([&] { return client->chip() == shows; }, 60s);
    }
    // The background traffic runs a few seconds in every row; while connecting, shorter than
    // the client's own limit for the first handshake.
    const std::chrono::milliseconds window = holdHandshake ? 2500ms : 4000ms;
    test::spinUntil([&] { return watch.elapsed() >= window; }, 10s);
    if (!heals)
        shown = shown && client->chip() == shows;  // still so at the end of the traffic
    const QString chipAtEnd = client->chip();

    const LeakWatch::Count count = watch.stop(split ? QStringLiteral("split") : QStringLiteral("full"));
    qInfo().noquote() << count.output;
    QVERIFY2(count.ok, qPrintable(count.output));
    QVERIFY2(faultError.isEmpty(), qPrintable(faultError));
    if (userStops) {
        QVERIFY2(count.leaks > 0, "after the user's disconnect, nothing crossed the uplink");
        QVERIFY2(count.answered > 0, "after the user's disconnect, the internet host does not answer");
    } else {
        QVERIFY2(count.leaks == 0, qPrintable(QStringLiteral("traffic outside the tunnel on the uplink:\n") + count.output));
    }
    QVERIFY2(sawRecovering, "the window did not say \"Восстанавливаем соединение…\"");
    QVERIFY2(shown, qPrintable(QStringLiteral("the window shows %1, not %2").arg(chipAtEnd, shows)));

    // Back to where the next row starts: disconnected by the user, no table left.
    // A held handshake may outlast the client's limit once released (WireGuard asks again
    // after 5 s): connected, or the connect's own failure, its tunnel taken down.
    if (holdHandshake) {
        VERIFY_NET(QStringLiteral("handshake"), QStringLiteral("release"));
        QVERIFY(client->waitFor([&] { return !client->controller()->busy(); }, 60s));
    }
    if (!userStops && client->chip() == protectedChip) {
        client->click(QStringLiteral("connectButton"));
        QVERIFY(client->waitFor([&] { return client->chip() == QStringLiteral("READY TO CONNECT"); }, 60s));
    }
    VERIFY_NET(QStringLiteral("protection-gone"));
}

// The client that the leak matrix kills, in a process of its own (the test binary again, with
// VANT_E2E_CONNECTED_CLIENT set): it connects with the stored session, says "PROTECTED" on its
// standard output and runs until it is killed.
static int connectedClientMain(int argc, char** argv)
{
    QApplication app(argc, argv);  // as the client's own; QTest's clicks expect one too
    QCoreApplication::setOrganizationName(QStringLiteral("VANT"));
    QCoreApplication::setApplicationName(QStringLiteral("VANT"));
    registerPlatformTunnelChannels();
    ClientRun client;
    QTextStream out(stdout);
    if (!client.waitFor([&] { return client.chip() == QStringLiteral("READY TO CONNECT"); })
        || !client.press(QStringLiteral("connectButton"))) {
        out << "not ready to connect: " << client.chip() << Qt::endl;
        return 1;
    }
    if (!client.waitFor([&] { return client.chip() == QStringLiteral("PROTECTED"); }, 60s)) {
        out << "not connected: " << client.chip() << Qt::endl;
        return 1;
    }
    out << "PROTECTED" << Qt::endl;
    return app.exec();
}

QTEST_MAIN_WRAPPER(SystemE2ETest,
                   if (qEnvironmentVariableIsSet("VANT_E2E_CONNECTED_CLIENT")) return connectedClientMain(argc, argv);
                   QTEST_MAIN_SETUP())
#include "system_e2e_test.moc"
