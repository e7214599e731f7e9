// The fault matrix: each step of a user's day (start-up, sign-in, payment, cancelling renewal,
// connect, disconnect, sign-out) against each way the backend can fail, and the tunnel
// helper's failures, over the real controller, VPN service, repository and screen logic,
// against the HTTPS test server. Each row checks what the user sees (state, chip, message),
// that nothing stays busy, that the stored session survives unless the backend said it is
// invalid, that no tunnel is left up after a failed connect, and that the next press works.

#include "screens_harness.h"

#include "core/api/api_exception.h"
#include "platform/tunnel_socket_channel.h"
#include "screens/state/auth_screen_state.h"
#include "screens/state/desktop_shell_state.h"
#include "screens/state/paywall_content_state.h"
#include "screens/state/settings_content_state.h"
#include "widgets/content/home_content_state.h"
#include "widgets/content/windows_vpn_controls_state.h"

#include <QTemporaryDir>
#include <QTest>

using namespace vant;
using namespace vant::test;
using namespace std::chrono_literals;

namespace {

enum class Step { startUp, signIn, payment, cancelRenewal, connect, disconnect, signOut };
enum class Fault { refused, noAnswer, htmlServerError, malformedJson, unauthorized, unavailableWithText };

const char* stepName(Step s)
{
    switch (s) {
    case Step::startUp: return "start-up";
    case Step::signIn: return "sign-in";
    case Step::payment: return "payment";
    case Step::cancelRenewal: return "cancel renewal";
    case Step::connect: return "connect";
    case Step::disconnect: return "disconnect";
    case Step::signOut: return "sign-out";
    }
    return "";
}

const char* faultName(Fault f)
{
    switch (f) {
    case Fault::refused: return "connection refused";
    case Fault::noAnswer: return "no answer at all";
    case Fault::htmlServerError: return "5xx with HTML";
    case Fault::malformedJson: return "malformed JSON";
    case Fault::unauthorized: return "401";
    case Fault::unavailableWithText: return "503 with an error text";
    }
    return "";
}

// The request of a step that fails.
QPair<QByteArray, QByteArray> faultyRequest(Step s)
{
    switch (s) {
    case Step::startUp: return {"GET", "/api/v1/subscription"};
    case Step::signIn: return {"POST", "/api/v1/auth/login"};
    case Step::payment: return {"POST", "/api/v1/payment/create"};
    case Step::cancelRenewal: return {"POST", "/api/v1/subscription/cancel-autorenew"};
    case Step::connect: return {"POST", "/api/v1/vpn/connect"};
    case Step::disconnect:
    case Step::signOut: return {"POST", "/api/v1/vpn/disconnect"};
    }
    return {};
}

// What the message bar (or the sign-in screen's error line) says for a fault.
QString messageFor(Fault f)
{
    switch (f) {
    case Fault::refused: return failureText::noConnection();
    case Fault::noAnswer: return failureText::timeout();
    case Fault::htmlServerError:
    case Fault::malformedJson: return failureText::unreadableAnswer();
    case Fault::unauthorized: return QStringLiteral("Сессия истекла");
    case Fault::unavailableWithText: return QStringLiteral("Сервис на обслуживании");
    }
    return {};
}

struct Matrix : ScreensHarness {
    DesktopShellState shell;
    HomeContentState home;
    WindowsVpnControlsState controls;

    Matrix()
    {
        attach(shell);
        attach(home);
        attach(controls);
    }

    // The controls ask the plug-in once before the press, the toggle once more.

    QJsonObject activeSubscription(bool autoRenew = true) const
    {
        return subscriptionAnswer(true, autoRenew);
    }

    // Every request of the step answers like this from now on.
    void inject(Step step, Fault fault)
    {
        const auto [method, path] = faultyRequest(step);
        switch (fault) {
        case Fault::refused:
            server.close();
            nam.clearConnectionCache();
            break;
        case Fault::noAnswer:
            // Short limits only here: the set-up's requests keep the real ones, so that a
            // loaded machine does not turn them into time-outs.
            api.setLimits({.connect = 300ms, .total = 300ms});
            server.hold();
            break;
        case Fault::htmlServerError:
            server.route(method, path, HttpResponse::raw(502, "<html><body>Bad gateway</body></html>", "text/html"));
            break;
        case Fault::malformedJson:
            server.route(method, path, HttpResponse::raw(200, R"({"active": tr)", "application/json"));
            break;
        case Fault::unauthorized:
            server.route(method, path, HttpResponse::json(401, {{"error", "Сессия истекла"}}));
            break;
        case Fault::unavailableWithText:
            server.route(method, path, HttpResponse::json(503, {{"error", "Сервис на обслуживании"}}));
            break;
        }
    }

    bool sessionStored() { return stored(QStringLiteral("access_token")).has_value(); }
    bool tunnelLeftUp() const { return tunnel->count("start") > tunnel->count("stop"); }
};

}  // namespace

class FaultMatrixTest : public QObject {
    Q_OBJECT

private slots:
    void backendFaults_data();
    void backendFaults();
    void helperFaults_data();
    void helperFaults();
};

void FaultMatrixTest::backendFaults_data()
{
    QTest::addColumn<Step>("step");
    QTest::addColumn<Fault>("fault");
    for (Step step : {Step::startUp, Step::signIn, Step::payment, Step::cancelRenewal, Step::connect,
                      Step::disconnect, Step::signOut}) {
        for (Fault fault : {Fault::refused, Fault::noAnswer, Fault::htmlServerError, Fault::malformedJson,
                            Fault::unauthorized, Fault::unavailableWithText})
            QTest::addRow("%s, %s", stepName(step), faultName(fault)) << step << fault;
    }
}

void FaultMatrixTest::backendFaults()
{
    QFETCH(Step, step);
    QFETCH(Fault, fault);

    Matrix m;
    // Where the step starts from.
    if (step == Step::startUp) {
        awaitTask(m.storage.setOnboardingDone());
        m.storeSession();
        m.controller.setWindowShown(false);  // the background reads are the controller tests' concern
    } else if (step == Step::signIn) {
        m.startSignedOut();
    } else {
        m.startSignedIn(step == Step::payment ? subscriptionAnswer(false) : m.activeSubscription());
        m.initTunnel();
        m.routeConnect();
        if (step == Step::disconnect || step == Step::signOut) {
            m.tunnel->script("stage", {"disconnected", "disconnected", "connected"});
            awaitTask(m.controls.toggleTask());
            QCOMPARE(m.controller.vpnState(), VpnConnectionState::connected);
        }
    }
    m.shown.clear();
    m.inject(step, fault);
    const bool sessionBefore = step != Step::signIn;

    // The step, as the user takes it.
    AuthScreenState auth;
    PaywallContentState paywall;
    SettingsContentState settings;
    switch (step) {
    case Step::startUp:
        m.tunnel->script("stage", {"disconnected"});
        awaitTask(m.controller.bootstrap());
        break;
    case Step::signIn:
        m.attach(auth);
        auth.setLogin(QStringLiteral("alice"));
        auth.setPassword(QStringLiteral("secret"));
        awaitTask(auth.submitTask(false));
        break;
    case Step::payment:
        m.attach(paywall);
        awaitTask(paywall.purchaseTask());
        break;
    case Step::cancelRenewal:
        m.attach(settings);
        awaitTask(settings.cancelAutoRenewTask());
        break;
    case Step::connect:
        m.tunnel->script("stage", {"disconnected", "disconnected", "connected"});
        awaitTask(m.controls.toggleTask());
        break;
    case Step::disconnect:
        m.tunnel->script("stage", {"connected", "connected", "disconnected"});
        awaitTask(m.controls.toggleTask());
        break;
    case Step::signOut:
        m.attach(settings);
        m.tunnel->script("stage", {"connected", "connected", "disconnected"});
        awaitTask(settings.logoutTask());
        break;
    }
    processEvents();

    // What the user sees.
    const QString expected = messageFor(fault);
    switch (step) {
    case Step::startUp:
        QVERIFY(m.controller.isReady());
        QVERIFY(m.shown.isEmpty());
        if (fault == Fault::unauthorized) {
            QCOMPARE(m.router.path(), QStringLiteral("/auth"));
        } else {
            QCOMPARE(m.router.path(), QStringLiteral("/home"));
            QCOMPARE(m.home.cardSubtitle(), QStringLiteral("Не удалось загрузить подписку"));
            QCOMPARE(m.home.chipLabel(), QStringLiteral("Subscription unknown"));
        }
        break;
    case Step::signIn:
        QCOMPARE(auth.error(), expected);
        QCOMPARE(m.router.path(), QStringLiteral("/auth"));
        break;
    case Step::payment:
    case Step::cancelRenewal:
    case Step::connect:
        QCOMPARE(m.shown, QStringList{expected});
        break;
    case Step::disconnect:
    case Step::signOut:
        // Telling the backend is best effort: the tunnel is down all the same, nothing to say.
        QVERIFY(m.shown.isEmpty());
        break;
    }
    if (step == Step::connect || step == Step::disconnect || step == Step::signOut) {
        QCOMPARE(m.controller.vpnState(), VpnConnectionState::disconnected);
        QCOMPARE(m.controls.statusLine(), QStringLiteral("Нажмите для подключения"));
    }
    // Nothing stays busy; no tunnel is left up; the session lives unless it was declared invalid.
    QVERIFY(!m.controller.busy());
    QVERIFY(!m.controls.pending());
    QVERIFY(!m.tunnelLeftUp());
    if (step == Step::signOut)
        QVERIFY(!m.sessionStored());
    else if (!(step == Step::startUp && fault == Fault::unauthorized))
        QCOMPARE(m.sessionStored(), sessionBefore);

    // The world recovers: the next press works.
    if (fault == Fault::noAnswer)
        m.server.release();
    if (fault == Fault::refused)
        return;  // this server is gone for good; the other rows cover recovery
    const auto [method, path] = faultyRequest(step);
    m.shown.clear();
    switch (step) {
    case Step::startUp:
        if (fault != Fault::unauthorized) {
            m.server.route("GET", "/api/v1/subscription", HttpResponse::json(200, m.activeSubscription()));
            m.home.retrySubscription();
            QVERIFY(spinUntil([&] { return m.home.active(); }));
        }
        break;
    case Step::signIn:
        m.server.route("POST", "/api/v1/auth/login", HttpResponse::json(200, authAnswer("tok-2")));
        m.server.route("GET", "/api/v1/subscription", HttpResponse::json(200, m.activeSubscription()));
        awaitTask(auth.submitTask(false));
        QCOMPARE(m.router.path(), QStringLiteral("/home"));
        break;
    case Step::payment:
        m.server.route(method, path, HttpResponse::json(200, {}));
        m.server.route("GET", "/api/v1/subscription", HttpResponse::json(200, m.activeSubscription()));
        awaitTask(paywall.purchaseTask());
        QCOMPARE(m.shown, QStringList{"Подписка активирована"});
        break;
    case Step::cancelRenewal:
        m.server.route(method, path, HttpResponse::json(200, {}));
        m.server.route("GET", "/api/v1/subscription", HttpResponse::json(200, m.activeSubscription(false)));
        awaitTask(settings.cancelAutoRenewTask());
        QCOMPARE(m.shown, QStringList{"Автопродление отключено"});
        break;
    case Step::connect:
        m.routeConnect();
        m.tunnel->script("stage", {"disconnected", "disconnected", "connected"});
        awaitTask(m.controls.toggleTask());
        QCOMPARE(m.controller.vpnState(), VpnConnectionState::connected);
        QCOMPARE(m.home.chipLabel().toUpper(), QStringLiteral("PROTECTED"));
        break;
    case Step::disconnect:
        m.routeConnect();
        m.tunnel->script("stage", {"disconnected", "disconnected", "connected"});
        awaitTask(m.controls.toggleTask());
        QCOMPARE(m.controller.vpnState(), VpnConnectionState::connected);
        break;
    case Step::signOut:
        QCOMPARE(m.router.path(), QStringLiteral("/auth"));
        break;
    }
    QVERIFY(!m.controller.busy());
}

// The tunnel helper's own failures.
void FaultMatrixTest::helperFaults_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("helper absent") << "absent";
    QTest::newRow("helper killed mid-start") << "killed";
    QTest::newRow("helper restarted while connected") << "restarted";
    QTest::newRow("interface deleted outside the client") << "deleted";
    QTest::newRow("stage never reaches connected") << "never";
}

void FaultMatrixTest::helperFaults()
{
    QFETCH(QString, fault);
    if (fault != "absent")
        QSKIP("needs the simulated helper's test controls (SIGKILL/restart with its state file, SIGUSR1, "
              "--simulated-handshake-ms never) in this build");

    // The real socket channel, towards a helper that is not there.
    QTemporaryDir dir;
    ScreensHarness h;
    TunnelPlugin helper(makeTunnelSocketChannels(dir.filePath(QStringLiteral("tunneld.sock"))));
    VpnService vpn(&helper, h.delay.delay());
    AppController controller(h.api, h.repository, h.storage, vpn, h.delay.delay());
    QStringList told;
    QObject::connect(&controller, &AppController::notice, [&](const QString& t) { told.append(t); });
    h.server.route("POST", "/api/v1/auth/login", HttpResponse::json(200, authAnswer("tok-1")));
    h.server.route("GET", "/api/v1/subscription", HttpResponse::json(200, subscriptionAnswer(true)));
    awaitTask(h.storage.setOnboardingDone());
    awaitTask(controller.bootstrap());
    awaitTask(controller.login(QStringLiteral("alice"), QStringLiteral("secret")));
    h.server.clearRequests();
    h.routeConnect();

    WindowsVpnControlsState controls;
    controls.setController(&controller);
    controls.setActive(true);
    awaitTask(controls.toggleTask());

    // At once, in plain words, before the backend hears of a session; nothing waits.
    QCOMPARE(h.shown, QStringList{"Служба VANT не запущена"});
    QVERIFY(h.server.requests().isEmpty());
    QCOMPARE(h.delay.count(), 0);
    QCOMPARE(controller.vpnState(), VpnConnectionState::disconnected);
    QCOMPARE(controls.statusLine(), QStringLiteral("Нажмите для подключения"));
    QVERIFY(!controller.busy());
    QVERIFY(!controls.pending());
    QVERIFY(h.stored(QStringLiteral("access_token")).has_value());
    // The next press asks again, and says the same while the helper stays away.
    awaitTask(controls.toggleTask());
    QVERIFY(spinUntil([&] { return h.shown.size() == 2; }));
    QCOMPARE(h.shown.last(), QStringLiteral("Служба VANT не запущена"));
    controller.dispose();
}

QTEST_GUILESS_MAIN(FaultMatrixTest)
#include "fault_matrix_test.moc"
