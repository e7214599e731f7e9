// The fault matrix: each step of a user's day (start-up, sign-in, payment, cancelling renewal,
// connect, disconnect, sign-out) against each way the backend can fail, and the tunnel
// helper's failures, over the real controller, VPN service, repository and screen logic,
// against the HTTPS test server. Each row checks what the user sees (state, chip, message),
// that nothing stays busy, that the stored session survives unless the backend said it is
// invalid, that no tunnel is left up after a failed connect, and that the next press works.

#include "screens_harness.h"

#include "core/api/api_exception.h"
#include "platform/tunnel_socket_channel.h"
#include "support/gate_delay.h"
#include "support/tunnel_helper_process.h"
#include "screens/state/auth_screen_state.h"
#include "screens/state/desktop_shell_state.h"
#include "screens/state/paywall_content_state.h"
#include "screens/state/settings_content_state.h"
#include "widgets/content/home_content_state.h"
#include "widgets/content/windows_vpn_controls_state.h"

#include <QFile>
#include <QTest>

#include <csignal>
#include <initializer_list>
#include <optional>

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

// The tunnel helper's own failures, against the real helper (vant-tunneld with its simulated
// backend) over the client's real socket channel.
namespace {

enum class HelperFault { absent, killedMidStart, restartedWhileConnected, goneWhileHelperAway, stoppedWhileConnected,
                         interfaceDeleted, neverConnected };

// What the helper hands the tunnel: a configuration it accepts (real keys, an endpoint, an address).
const QString helperConfig = QStringLiteral(
    "[Interface]\nPrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\nAddress = 10.77.0.2/32\n\n[Peer]\n"
    "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\nAllowedIPs = 0.0.0.0/0\nEndpoint = 192.0.2.1:51820\n");

const QString serviceDownText = QStringLiteral("Служба VANT не запущена");
const QString connectFailedText = QStringLiteral("Не удалось подключиться. Попробуйте еще раз.");
const QString connectionLostText = QStringLiteral("Соединение прервано");

// The client as the process puts it together, over the real channel to the helper's socket;
// the tunnel's poll pauses go through a gate that the row opens when they should run out.
struct HelperRig {
    ScreensHarness h;
    TunnelHelperProcess helper{QStringLiteral(VANT_TUNNELD_PATH)};
    GateDelay gate;
    TunnelPlugin plugin{makeTunnelSocketChannels(helper.socketPath())};
    VpnService vpn{&plugin, gate.delay()};
    AppController controller{h.api, h.repository, h.storage, vpn, h.delay.delay()};
    DesktopShellState shell;
    HomeContentState home;
    WindowsVpnControlsState controls;

    HelperRig()
    {
        for (ScreenState* state : std::initializer_list<ScreenState*>{&shell, &home, &controls})
            state->setController(&controller);
        controls.setActive(true);
    }
    ~HelperRig() { controller.dispose(); }

    // Bootstrap and sign in with an active subscription; the backend hands out helperConfig.
    void signIn()
    {
        h.server.route("POST", "/api/v1/auth/login", HttpResponse::json(200, authAnswer("tok-1")));
        h.server.route("GET", "/api/v1/subscription", HttpResponse::json(200, subscriptionAnswer(true)));
        h.server.route("POST", "/api/v1/vpn/connect", HttpResponse::json(200, {}));
        h.server.route("GET", "/api/v1/vpn/config", HttpResponse::json(200, {{"config", helperConfig}}));
        h.server.route("POST", "/api/v1/vpn/disconnect", HttpResponse::json(200, {}));
        awaitTask(h.storage.setOnboardingDone());
        awaitTask(controller.bootstrap());
        awaitTask(controller.login(QStringLiteral("alice"), QStringLiteral("secret")));
        h.server.clearRequests();
    }

    // One press of the round button, awaited to its end.
    void press() { awaitTask(controls.toggleTask(), 60s); }

    bool idle() const { return !controller.busy() && !controls.pending(); }
    int requestsTo(const QByteArray& path) const { return int(h.server.requests("POST", path).size()); }
};

}  // namespace

void FaultMatrixTest::helperFaults_data()
{
    QTest::addColumn<HelperFault>("fault");
    // What the user sees once the fault has played out.
    QTest::addColumn<VpnConnectionState>("state");
    QTest::addColumn<QString>("chip");
    QTest::addColumn<QStringList>("messages");
    // What the helper reports then (through a connection of its own).
    QTest::addColumn<QString>("helperStage");

    QTest::newRow("helper absent") << HelperFault::absent << VpnConnectionState::disconnected << "READY TO CONNECT"
                                   << QStringList{serviceDownText} << serviceDownText;
    QTest::newRow("helper killed mid-start") << HelperFault::killedMidStart << VpnConnectionState::error << "ERROR"
                                             << QStringList{connectFailedText} << serviceDownText;
    QTest::newRow("helper restarted while connected")
        << HelperFault::restartedWhileConnected << VpnConnectionState::connected << "PROTECTED" << QStringList{}
        << "connected";
    QTest::newRow("tunnel gone while the helper was away")
        << HelperFault::goneWhileHelperAway << VpnConnectionState::disconnected << "READY TO CONNECT"
        << QStringList{connectionLostText} << "disconnected";
    QTest::newRow("helper stopped while connected")
        << HelperFault::stoppedWhileConnected << VpnConnectionState::disconnected << "READY TO CONNECT"
        << QStringList{connectionLostText} << "disconnected";
    QTest::newRow("interface deleted outside the client")
        << HelperFault::interfaceDeleted << VpnConnectionState::disconnected << "READY TO CONNECT"
        << QStringList{connectionLostText} << "disconnected";
    QTest::newRow("stage never reaches connected") << HelperFault::neverConnected << VpnConnectionState::error
                                                   << "ERROR" << QStringList{connectFailedText} << "disconnected";
}

void FaultMatrixTest::helperFaults()
{
    QFETCH(HelperFault, fault);
    QFETCH(VpnConnectionState, state);
    QFETCH(QString, chip);
    QFETCH(QStringList, messages);
    QFETCH(QString, helperStage);

    HelperRig rig;
    const bool peerSilent = fault == HelperFault::killedMidStart || fault == HelperFault::neverConnected;
    if (fault != HelperFault::absent)
        QVERIFY(rig.helper.start(peerSilent ? QStringLiteral("never") : QStringLiteral("0")));
    rig.signIn();

    // Where the fault finds the client: connected, for the faults that strike a tunnel that is up.
    const bool upFirst = fault == HelperFault::restartedWhileConnected || fault == HelperFault::goneWhileHelperAway
        || fault == HelperFault::stoppedWhileConnected || fault == HelperFault::interfaceDeleted;
    if (upFirst) {
        // The poll pauses end only on the helper's stage events: the handshake is really seen.
        rig.press();
        QCOMPARE(rig.controller.vpnState(), VpnConnectionState::connected);
        QCOMPARE(rig.helper.stage(), QStringLiteral("connected"));
        QVERIFY(rig.h.shown.isEmpty());
        rig.h.server.clearRequests();
    }

    // Whether the tunnel was still there when the client first showed an error.
    std::optional<bool> tunnelAtError;
    QObject::connect(&rig.vpn, &VpnService::stateChanged, [&] {
        if (rig.vpn.state() == VpnConnectionState::error && !tunnelAtError)
            tunnelAtError = rig.helper.tunnelExists();
    });

    switch (fault) {
    case HelperFault::absent:
    case HelperFault::neverConnected:
        // Every pause ends at once: the connect's polls run out without a real wait.
        rig.gate.open();
        rig.press();
        break;
    case HelperFault::killedMidStart: {
        auto pressed = rig.controls.toggleTask();
        // The tunnel is made and the client polls for its first handshake: the helper dies.
        QVERIFY(spinUntil([&] {
            return rig.helper.tunnelExists() && !rig.gate.requested().isEmpty();
        }));
        rig.helper.kill();
        rig.gate.open();
        awaitTask(std::move(pressed), 60s);
        break;
    }
    case HelperFault::restartedWhileConnected:
        // Killed and started again by its supervisor: the tunnel lives on, and so does the client's view.
        rig.helper.kill();
        QVERIFY(rig.helper.start(QStringLiteral("0")));
        QVERIFY(spinUntil([&] { return rig.helper.stage() == QStringLiteral("connected"); }));
        processEvents();
        break;
    case HelperFault::goneWhileHelperAway:
        // The helper crashes, the tunnel goes while nobody watches it, the helper comes back:
        // the client hears of it from the stage it reads again on its own reconnection.
        rig.helper.kill();
        QVERIFY(QFile::remove(rig.helper.tunnelFile()));
        QVERIFY(rig.helper.start(QStringLiteral("0")));
        QVERIFY(spinUntil([&] { return rig.controller.vpnState() == VpnConnectionState::disconnected; }));
        break;
    case HelperFault::stoppedWhileConnected:
        // A helper that stops takes its tunnel down and says so; then it is started again.
        QCOMPARE(rig.helper.terminate(), 0);
        QVERIFY(spinUntil([&] { return rig.controller.vpnState() == VpnConnectionState::disconnected; }));
        QVERIFY(rig.helper.start(QStringLiteral("0")));
        break;
    case HelperFault::interfaceDeleted:
        rig.helper.signal(SIGUSR1);
        QVERIFY(spinUntil([&] { return rig.controller.vpnState() == VpnConnectionState::disconnected; }));
        break;
    }
    processEvents();

    // What the user sees, in plain words; nothing stays busy; the session is kept.
    QCOMPARE(rig.controller.vpnState(), state);
    QCOMPARE(rig.home.chipLabel().toUpper(), chip);
    QCOMPARE(rig.controls.statusLine(), WindowsVpnControlsState::statusLineFor(state));
    QVERIFY(spinUntil([&] { return rig.h.shown.size() >= messages.size(); }, 5s));
    QCOMPARE(rig.h.shown, messages);
    QVERIFY(rig.idle());
    QVERIFY(rig.h.stored(QStringLiteral("access_token")).has_value());
    // No tunnel is left up by a connect that failed (the helper's own word).
    QCOMPARE(rig.helper.stage(), helperStage);
    if (fault == HelperFault::absent) {
        // Before the backend hears of a session; nothing waits.
        QVERIFY(rig.h.server.requests().isEmpty());
        QVERIFY(rig.gate.requested().isEmpty());
    } else if (peerSilent) {
        // The backend hears that the session it was told of ended.
        QCOMPARE(rig.requestsTo("/api/v1/vpn/disconnect"), 1);
        // The half-made tunnel came down (verified) before the error was shown, unless the
        // helper was gone and nobody could take it down.
        QCOMPARE(tunnelAtError, std::optional<bool>(fault == HelperFault::killedMidStart));
    }

    // The next press works.
    rig.h.shown.clear();
    switch (fault) {
    case HelperFault::absent:
        // It asks again, and says the same while the helper stays away.
        rig.press();
        QVERIFY(spinUntil([&] { return !rig.h.shown.isEmpty(); }, 5s));
        QCOMPARE(rig.h.shown, QStringList{serviceDownText});
        QCOMPARE(rig.controller.vpnState(), VpnConnectionState::disconnected);
        break;
    case HelperFault::killedMidStart:
        // Started again, the helper takes over the tunnel it was making: the client takes it
        // down by itself (its connect failed), and the error stays until the next press.
        QVERIFY(rig.helper.start(QStringLiteral("0")));
        QVERIFY(spinUntil([&] { return rig.helper.stage() == QStringLiteral("disconnected"); }));
        QCOMPARE(rig.controller.vpnState(), VpnConnectionState::error);
        rig.gate.close();
        rig.press();
        QCOMPARE(rig.controller.vpnState(), VpnConnectionState::connected);
        QCOMPARE(rig.helper.stage(), QStringLiteral("connected"));
        break;
    case HelperFault::restartedWhileConnected:
        rig.press();
        QCOMPARE(rig.controller.vpnState(), VpnConnectionState::disconnected);
        QCOMPARE(rig.helper.stage(), QStringLiteral("disconnected"));
        QCOMPARE(rig.requestsTo("/api/v1/vpn/disconnect"), 1);
        break;
    case HelperFault::neverConnected:
        // The peer answers again.
        QVERIFY(rig.helper.start(QStringLiteral("0")));
        rig.gate.close();
        rig.press();
        QCOMPARE(rig.controller.vpnState(), VpnConnectionState::connected);
        QCOMPARE(rig.helper.stage(), QStringLiteral("connected"));
        break;
    case HelperFault::goneWhileHelperAway:
    case HelperFault::stoppedWhileConnected:
    case HelperFault::interfaceDeleted:
        rig.press();
        QCOMPARE(rig.controller.vpnState(), VpnConnectionState::connected);
        QCOMPARE(rig.home.chipLabel().toUpper(), QStringLiteral("PROTECTED"));
        QCOMPARE(rig.helper.stage(), QStringLiteral("connected"));
        break;
    }
    QVERIFY(rig.h.shown.isEmpty() || fault == HelperFault::absent);
    QVERIFY(rig.idle());
}

QTEST_GUILESS_MAIN(FaultMatrixTest)
#include "fault_matrix_test.moc"
