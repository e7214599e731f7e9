// The fault matrix: each step of a user's day (start-up, sign-in, payment, cancelling renewal,
// connect, disconnect, sign-out) against each way the backend can fail, and the tunnel
// helper's failures, over the real controller, VPN service, repository and the real window (the
// route view with the real screens and the message bar, offscreen), against the HTTPS test
// server. Each step is taken the way the user takes it, with clicks and keys on the window's
// controls; each row reads what the user sees from the window (chip, round button, message bar,
// the sign-in form's error line), checks that nothing stays busy (the pressed control takes a
// press again, no progress ring), that the stored session survives unless the backend said it
// is invalid (and is gone when it did), that a connect the backend failed never asks for the
// tunnel and a disconnect or sign-out leaves none up, and that the next press works.

#include "window_fixture.h"

#include "core/api/api_exception.h"
#include "platform/tunnel_socket_channel.h"
#include "support/gate_delay.h"
#include "support/tunnel_helper_process.h"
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

// Window helpers shared by both tables.

// Whether the window's round button is idle: enabled again, no spinner, no toggle of its own.
bool roundButtonIdle(const LoadedWindow& w)
{
    QQuickItem* controls = w.item(QStringLiteral("vpnControls"));
    QObject* logic = controls ? controls->findChild<QObject*>(QStringLiteral("controlsState")) : nullptr;
    return w.enabled(QStringLiteral("connectButton")) && !w.visible(QStringLiteral("connectSpinner")) && logic
        && !logic->property("pending").toBool();
}

// Whether the named control takes a press again: shown, enabled, no progress ring in place of its label.
bool controlIdle(const LoadedWindow& w, const QString& name)
{
    QQuickItem* i = w.item(name);
    return w.enabled(name) && !i->property("busy").toBool();
}

struct Matrix : WindowFixture {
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
            h.server.close();
            h.nam.clearConnectionCache();
            break;
        case Fault::noAnswer:
            // Short limits only here: the set-up's requests keep the real ones, so that a
            // loaded machine does not turn them into time-outs.
            h.api.setLimits({.connect = 300ms, .total = 300ms});
            h.server.hold();
            break;
        case Fault::htmlServerError:
            h.server.route(method, path, HttpResponse::raw(502, "<html><body>Bad gateway</body></html>", "text/html"));
            break;
        case Fault::malformedJson:
            h.server.route(method, path, HttpResponse::raw(200, R"({"active": tr)", "application/json"));
            break;
        case Fault::unauthorized:
            h.server.route(method, path, HttpResponse::json(401, {{"error", "Сессия истекла"}}));
            break;
        case Fault::unavailableWithText:
            h.server.route(method, path, HttpResponse::json(503, {{"error", "Сервис на обслуживании"}}));
            break;
        }
    }

    // What the message bar showed, as the queue handed it out and as the window drew it.
    void clearMessages()
    {
        h.shown.clear();
        barTexts.clear();
    }
    QStringList shown() const { return h.shown; }

    // The round button, clicked; the helper reports the tunnel up (connect) or down (disconnect).
    void pressRoundButton(const QList<FakeTunnel::Reply>& stages)
    {
        h.tunnel->script("stage", stages);
        QVERIFY(click(QStringLiteral("connectButton")));
    }

    // A tile of the sidebar, clicked, and the control that pane shows.
    void openPane(const QString& tile, const QString& control)
    {
        QVERIFY(click(tile));
        QVERIFY(spinUntil([&] { return visible(control); }));
    }

    // The sign-in form, filled in and sent with the keyboard and the mouse.
    void signIn()
    {
        QVERIFY(click(QStringLiteral("loginField")));
        type("alice");
        QVERIFY(click(QStringLiteral("passwordField")));
        type("secret");
        QVERIFY(click(QStringLiteral("submitButton")));
    }

    bool sessionStored() { return h.stored(QStringLiteral("access_token")).has_value(); }
    bool tunnelLeftUp() const { return h.tunnel->count("start") > h.tunnel->count("stop"); }
};

}  // namespace

class FaultMatrixTest : public QObject {
    Q_OBJECT

private slots:
    void backendFaults_data();
    void backendFaults();
    void helperFaults_data();
    void helperFaults();
    void recovery_data();
    void recovery();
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
    const QString connectButton = QStringLiteral("connectButton");
    // Where the step starts from; the window is open from the start (at start-up it follows
    // the router from the first screen on).
    if (step == Step::startUp) {
        awaitTask(m.h.storage.setOnboardingDone());
        m.h.storeSession();
        m.h.controller.setWindowShown(false);  // the background reads are the controller tests' concern
        QVERIFY(m.loadWithMessageBar());
    } else if (step == Step::signIn) {
        m.h.startSignedOut();
        QVERIFY(m.loadWithMessageBar());
        QVERIFY(m.at("/auth"));
    } else {
        m.h.startSignedIn(step == Step::payment ? subscriptionAnswer(false) : m.activeSubscription());
        m.h.initTunnel();
        m.h.routeConnect();
        QVERIFY(m.loadWithMessageBar());
        QVERIFY(spinUntil([&] { return m.visible(connectButton); }));
        if (step == Step::disconnect || step == Step::signOut) {
            m.pressRoundButton({"disconnected", "disconnected", "connected"});
            QVERIFY(spinUntil([&] { return m.text("connectLabel") == QStringLiteral("DISCONNECT") && roundButtonIdle(m); }));
            QCOMPARE(m.h.controller.vpnState(), VpnConnectionState::connected);
        }
        if (step == Step::payment)
            m.openPane(QStringLiteral("navTile1"), QStringLiteral("payButton"));
        if (step == Step::cancelRenewal || step == Step::signOut)
            m.openPane(QStringLiteral("navTile2"), QStringLiteral("logoutButton"));
    }
    if (QTest::currentTestFailed())
        return;
    processEvents();
    m.clearMessages();
    m.inject(step, fault);
    const bool sessionBefore = step != Step::signIn;

    // The step, as the user takes it; then the window settles (what it shows once the step is over).
    std::function<bool()> settled;
    switch (step) {
    case Step::startUp:
        m.h.tunnel->script("stage", {"disconnected"});
        awaitTask(m.h.controller.bootstrap());
        settled = [&] {
            return m.at("/auth") ? m.visible(QStringLiteral("submitButton"))
                                 : m.text(QStringLiteral("cardSubtitle")) == QStringLiteral("Не удалось загрузить подписку");
        };
        break;
    case Step::signIn:
        m.signIn();
        settled = [&] { return controlIdle(m, QStringLiteral("submitButton")) && m.visible(QStringLiteral("authError")); };
        break;
    case Step::payment:
        QVERIFY(m.click(QStringLiteral("payButton")));
        settled = [&] { return controlIdle(m, QStringLiteral("payButton")) && !m.shown().isEmpty(); };
        break;
    case Step::cancelRenewal:
        QVERIFY(m.click(QStringLiteral("offButton")));
        settled = [&] { return controlIdle(m, QStringLiteral("offButton")) && !m.shown().isEmpty(); };
        break;
    case Step::connect:
        m.pressRoundButton({"disconnected", "disconnected", "connected"});
        settled = [&] { return roundButtonIdle(m) && !m.shown().isEmpty(); };
        break;
    case Step::disconnect:
        m.pressRoundButton({"connected", "connected", "disconnected"});
        settled = [&] { return roundButtonIdle(m) && m.text("connectLabel") == QStringLiteral("CONNECT"); };
        break;
    case Step::signOut:
        m.h.tunnel->script("stage", {"connected", "connected", "disconnected"});
        QVERIFY(m.click(QStringLiteral("logoutButton")));
        settled = [&] { return m.at("/auth") && m.visible(QStringLiteral("submitButton")); };
        break;
    }
    if (QTest::currentTestFailed())
        return;
    QVERIFY(spinUntil([&] { return settled() && !m.h.controller.busy(); }));
    processEvents();

    // What the user sees.
    const QString expected = messageFor(fault);
    switch (step) {
    case Step::startUp:
        QVERIFY(m.h.controller.isReady());
        QVERIFY(m.shown().isEmpty());
        if (fault == Fault::unauthorized) {
            QCOMPARE(m.h.router.path(), QStringLiteral("/auth"));
        } else {
            QCOMPARE(m.h.router.path(), QStringLiteral("/home"));
            QCOMPARE(m.text("cardSubtitle"), QStringLiteral("Не удалось загрузить подписку"));
            QCOMPARE(m.text("chipLabel"), QStringLiteral("SUBSCRIPTION UNKNOWN"));
            QVERIFY(m.visible("retryButton"));
        }
        break;
    case Step::signIn:
        QCOMPARE(m.text("authError"), expected);
        QCOMPARE(m.h.router.path(), QStringLiteral("/auth"));
        QVERIFY(m.shown().isEmpty());
        break;
    case Step::payment:
    case Step::cancelRenewal:
    case Step::connect:
        QCOMPARE(m.shown(), QStringList{expected});
        break;
    case Step::disconnect:
    case Step::signOut:
        // Telling the backend is best effort: the tunnel is down all the same, nothing to say.
        QVERIFY(m.shown().isEmpty());
        break;
    }
    // The message bar drew exactly what the queue handed out.
    QCOMPARE(m.barTexts, m.shown());
    if (step == Step::connect || step == Step::disconnect) {
        QCOMPARE(m.h.controller.vpnState(), VpnConnectionState::disconnected);
        QCOMPARE(m.text("statusLine"), QStringLiteral("Нажмите для подключения"));
        QCOMPARE(m.text("connectLabel"), QStringLiteral("CONNECT"));
        QCOMPARE(m.text("chipLabel"), QStringLiteral("READY TO CONNECT"));
    }
    if (step == Step::signOut)
        QCOMPARE(m.h.controller.vpnState(), VpnConnectionState::disconnected);
    // Nothing stays busy; no tunnel is left up; the session lives unless it was declared invalid.
    QVERIFY(!m.h.controller.busy());
    if (step == Step::connect || step == Step::disconnect)
        QVERIFY(roundButtonIdle(m));
    else if (step == Step::signIn)
        QVERIFY(controlIdle(m, QStringLiteral("submitButton")));
    else if (step == Step::payment)
        QVERIFY(controlIdle(m, QStringLiteral("payButton")));
    else if (step == Step::cancelRenewal)
        QVERIFY(controlIdle(m, QStringLiteral("offButton")));
    if (step == Step::connect)
        QCOMPARE(m.h.tunnel->count("start"), 0);  // the backend failed before any configuration
    else if (step == Step::disconnect || step == Step::signOut)
        QVERIFY(!m.tunnelLeftUp());
    if (step == Step::signOut || (step == Step::startUp && fault == Fault::unauthorized))
        QVERIFY(!m.sessionStored());
    else
        QCOMPARE(m.sessionStored(), sessionBefore);

    // The world recovers: the next press works.
    if (fault == Fault::noAnswer)
        m.h.server.release();
    if (fault == Fault::refused)
        return;  // this server is gone for good; the other rows cover recovery
    const auto [method, path] = faultyRequest(step);
    m.clearMessages();
    switch (step) {
    case Step::startUp:
        if (fault != Fault::unauthorized) {
            m.h.server.route("GET", "/api/v1/subscription", HttpResponse::json(200, m.activeSubscription()));
            QVERIFY(m.click(QStringLiteral("retryButton")));
            QVERIFY(spinUntil([&] { return m.visible(QStringLiteral("proBadge")); }));
            QVERIFY(!m.visible(QStringLiteral("retryButton")));
        }
        break;
    case Step::signIn:
        m.h.server.route("POST", "/api/v1/auth/login", HttpResponse::json(200, authAnswer("tok-2")));
        m.h.server.route("GET", "/api/v1/subscription", HttpResponse::json(200, m.activeSubscription()));
        QVERIFY(m.click(QStringLiteral("submitButton")));
        QVERIFY(spinUntil([&] { return m.at("/home") && m.visible(connectButton); }));
        break;
    case Step::payment:
        m.h.server.route(method, path, HttpResponse::json(200, {}));
        m.h.server.route("GET", "/api/v1/subscription", HttpResponse::json(200, m.activeSubscription()));
        QVERIFY(m.click(QStringLiteral("payButton")));
        QVERIFY(spinUntil([&] { return !m.shown().isEmpty(); }));
        QCOMPARE(m.shown(), QStringList{"Подписка активирована"});
        QCOMPARE(m.barTexts, m.shown());
        break;
    case Step::cancelRenewal:
        m.h.server.route(method, path, HttpResponse::json(200, {}));
        m.h.server.route("GET", "/api/v1/subscription", HttpResponse::json(200, m.activeSubscription(false)));
        QVERIFY(m.click(QStringLiteral("offButton")));
        QVERIFY(spinUntil([&] { return !m.shown().isEmpty(); }));
        QCOMPARE(m.shown(), QStringList{"Автопродление отключено"});
        QCOMPARE(m.barTexts, m.shown());
        break;
    case Step::connect:
    case Step::disconnect:
        m.h.routeConnect();
        m.pressRoundButton({"disconnected", "disconnected", "connected"});
        QVERIFY(spinUntil([&] { return roundButtonIdle(m) && m.text("connectLabel") == QStringLiteral("DISCONNECT"); }));
        QCOMPARE(m.h.controller.vpnState(), VpnConnectionState::connected);
        QCOMPARE(m.text("chipLabel"), QStringLiteral("PROTECTED"));
        break;
    case Step::signOut:
        QCOMPARE(m.h.router.path(), QStringLiteral("/auth"));
        break;
    }
    QVERIFY(spinUntil([&] { return !m.h.controller.busy(); }));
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

const QString serviceDownText = QStringLiteral("Служба VANT не запущена. Запустите ее: sudo systemctl start vant-tunneld (если службы нет, установите пакет vant заново).");
const QString connectFailedText = QStringLiteral("Не удалось подключиться. Попробуйте еще раз.");
const QString connectionLostText = QStringLiteral("Соединение прервано");

// The client as the process puts it together, over `plugin` (by default the harness's scripted
// tunnel), in the real window; the tunnel's poll pauses (and the recovery's time limit) go
// through a gate that the row opens when they should run out.
struct ClientRig {
    ScreensHarness h;
    GateDelay gate;
    TunnelPlugin plugin;
    VpnService vpn{&plugin, gate.delay()};
    AppController controller{h.api, h.repository, h.storage, vpn, h.delay.delay()};
    Router router{routes::all(), clientRedirect(controller), routes::home};
    std::optional<LoadedWindow> w{std::in_place, controller, router, h.messages};

    explicit ClientRig(std::optional<TunnelPlugin> over = std::nullopt)
        : plugin(over ? *over : h.tunnel->plugin())
    {
        QObject::connect(&controller, &AppController::changed, &router, &Router::refresh);
    }
    ~ClientRig()
    {
        QObject::disconnect(watching);
        w.reset();
        controller.dispose();
        // A tunnel still up or changing is stopped in the background by the disposal: its
        // polls pass, so that it ends here and leaves nothing suspended.
        gate.open();
        processEvents(20);
    }

    // Bootstrap and sign in with an active subscription; the backend hands out helperConfig.
    // The window then shows the home screen.
    [[nodiscard]] bool signIn()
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
        return w->loadWithMessageBar() && spinUntil([&] { return router.path() == QStringLiteral("/home") && idle(); });
    }

    // One click on the round button; `press` waits for its end as well.
    // One click on the round button; `press` waits for its end as well. The button takes a
    // turn (it asks the tunnel's state) before it shows the press: the end is the controls
    // going idle after they were seen busy with it.
    [[nodiscard]] bool click()
    {
        auto* logic = w->root->findChild<WindowsVpnControlsState*>(QStringLiteral("controlsState"));
        if (!logic)
            return false;
        pressed = false;
        QObject::disconnect(watching);
        watching = QObject::connect(logic, &WindowsVpnControlsState::changed, [this, logic] {
            if (logic->pending())
                pressed = true;
        });
        return w->click(QStringLiteral("connectButton"));
    }
    [[nodiscard]] bool pressOver(std::chrono::milliseconds timeout = 60s)
    {
        return spinUntil([&] { return pressed && idle(); }, timeout);
    }
    [[nodiscard]] bool press() { return click() && pressOver(); }
    bool pressed = false;
    QMetaObject::Connection watching;

    bool idle() const { return !controller.busy() && roundButtonIdle(*w); }
    QString text(const QString& name) const { return w->text(name); }
    int requestsTo(const QByteArray& path) const { return int(h.server.requests("POST", path).size()); }
    void clearMessages()
    {
        h.shown.clear();
        w->barTexts.clear();
    }
};

// The real helper (vant-tunneld with its simulated backend), over the client's real socket channel.
struct HelperProcess {
    TunnelHelperProcess helper{QStringLiteral(VANT_TUNNELD_PATH)};
};
struct HelperRig : HelperProcess, ClientRig {
    HelperRig() : ClientRig(TunnelPlugin{makeTunnelSocketChannels(helper.socketPath())}) {}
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
    QVERIFY(rig.signIn());

    // Where the fault finds the client: connected, for the faults that strike a tunnel that is up.
    const bool upFirst = fault == HelperFault::restartedWhileConnected || fault == HelperFault::goneWhileHelperAway
        || fault == HelperFault::stoppedWhileConnected || fault == HelperFault::interfaceDeleted;
    if (upFirst) {
        // The poll pauses end only on the helper's stage events: the handshake is really seen.
        QVERIFY(rig.press());
        QCOMPARE(rig.controller.vpnState(), VpnConnectionState::connected);
        QCOMPARE(rig.helper.stage(), QStringLiteral("connected"));
        QVERIFY(rig.h.shown.isEmpty());
        QCOMPARE(rig.text("chipLabel"), QStringLiteral("PROTECTED"));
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
        QVERIFY(rig.press());
        break;
    case HelperFault::killedMidStart: {
        QVERIFY(rig.click());
        // The tunnel is made and the client polls for its first handshake: the helper dies.
        QVERIFY(spinUntil([&] {
            return rig.helper.tunnelExists() && !rig.gate.requested().isEmpty();
        }));
        rig.helper.kill();
        rig.gate.open();
        QVERIFY(rig.pressOver());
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
    QCOMPARE(rig.text("chipLabel"), chip);
    QCOMPARE(rig.text("statusLine"), WindowsVpnControlsState::statusLineFor(state));
    QVERIFY(spinUntil([&] { return rig.h.shown.size() >= messages.size(); }, 5s));
    QCOMPARE(rig.h.shown, messages);
    QCOMPARE(rig.w->barTexts, messages);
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
    rig.clearMessages();
    switch (fault) {
    case HelperFault::absent:
        // It asks again, and says the same while the helper stays away.
        QVERIFY(rig.press());
        QVERIFY(spinUntil([&] { return !rig.h.shown.isEmpty(); }, 5s));
        QCOMPARE(rig.h.shown, QStringList{serviceDownText});
        QCOMPARE(rig.w->barTexts, rig.h.shown);
        QCOMPARE(rig.controller.vpnState(), VpnConnectionState::disconnected);
        break;
    case HelperFault::killedMidStart:
        // Started again, the helper takes over the tunnel it was making: the client takes it
        // down by itself (its connect failed), and the error stays until the next press.
        QVERIFY(rig.helper.start(QStringLiteral("0")));
        QVERIFY(spinUntil([&] { return rig.helper.stage() == QStringLiteral("disconnected"); }));
        QCOMPARE(rig.controller.vpnState(), VpnConnectionState::error);
        rig.gate.close();
        QVERIFY(rig.press());
        QCOMPARE(rig.controller.vpnState(), VpnConnectionState::connected);
        QCOMPARE(rig.helper.stage(), QStringLiteral("connected"));
        break;
    case HelperFault::restartedWhileConnected:
        QVERIFY(rig.press());
        QCOMPARE(rig.controller.vpnState(), VpnConnectionState::disconnected);
        QCOMPARE(rig.helper.stage(), QStringLiteral("disconnected"));
        QCOMPARE(rig.requestsTo("/api/v1/vpn/disconnect"), 1);
        break;
    case HelperFault::neverConnected:
        // The peer answers again.
        QVERIFY(rig.helper.start(QStringLiteral("0")));
        rig.gate.close();
        QVERIFY(rig.press());
        QCOMPARE(rig.controller.vpnState(), VpnConnectionState::connected);
        QCOMPARE(rig.helper.stage(), QStringLiteral("connected"));
        break;
    case HelperFault::goneWhileHelperAway:
    case HelperFault::stoppedWhileConnected:
    case HelperFault::interfaceDeleted:
        QVERIFY(rig.press());
        QCOMPARE(rig.controller.vpnState(), VpnConnectionState::connected);
        QCOMPARE(rig.text("chipLabel"), QStringLiteral("PROTECTED"));
        QCOMPARE(rig.text("connectLabel"), QStringLiteral("DISCONNECT"));
        QCOMPARE(rig.helper.stage(), QStringLiteral("connected"));
        break;
    }
    QVERIFY(rig.h.shown.isEmpty() || fault == HelperFault::absent);
    QVERIFY(rig.idle());
}

// A connected tunnel that the helper rebuilds by itself (it reports `reconnect`): the window
// stops saying PROTECTED at once and says why, until the helper reports connected again; past
// the recovery's limit it shows the error (the limit runs on the gate: no real wait); while
// recovering and in that error the round button gets the user out (a verified stop); a drop
// the helper cannot heal ends as before.
namespace {

enum class Recovery { healed, failedAfterLimit, pressedWhileRecovering, pressedAfterLimit, dropped };

const QString recoveringText = QStringLiteral("Восстанавливаем соединение…");
const QString recoveryFailedText = QStringLiteral(
    "Не удалось восстановить VPN-соединение. Интернет заблокирован, пока VPN не подключится. "
    "Нажмите кнопку, чтобы отключить VPN.");

}  // namespace

void FaultMatrixTest::recovery_data()
{
    QTest::addColumn<Recovery>("recovery");
    QTest::addColumn<VpnConnectionState>("state");
    QTest::addColumn<QString>("chip");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<int>("stops");

    QTest::newRow("reconnect, then connected again")
        << Recovery::healed << VpnConnectionState::connected << "PROTECTED"
        << QStringList{recoveringText, QStringLiteral("Соединение восстановлено")} << 0;
    QTest::newRow("reconnect past the limit") << Recovery::failedAfterLimit << VpnConnectionState::error << "ERROR"
                                              << QStringList{recoveringText, recoveryFailedText} << 0;
    QTest::newRow("press while recovering") << Recovery::pressedWhileRecovering << VpnConnectionState::disconnected
                                            << "READY TO CONNECT" << QStringList{recoveringText} << 1;
    QTest::newRow("press in the error past the limit")
        << Recovery::pressedAfterLimit << VpnConnectionState::disconnected << "READY TO CONNECT"
        << QStringList{recoveringText, recoveryFailedText} << 1;
    QTest::newRow("dropped while recovering") << Recovery::dropped << VpnConnectionState::disconnected
                                              << "READY TO CONNECT"
                                              << QStringList{recoveringText, connectionLostText} << 0;
}

void FaultMatrixTest::recovery()
{
    QFETCH(Recovery, recovery);
    QFETCH(VpnConnectionState, state);
    QFETCH(QString, chip);
    QFETCH(QStringList, messages);
    QFETCH(int, stops);

    ClientRig rig;
    auto& tunnel = *rig.h.tunnel;
    tunnel.script("stage", {"disconnected"});
    QVERIFY(rig.signIn());
    tunnel.script("stage", {"disconnected", "disconnected", "connected"});
    QVERIFY(rig.press());
    QCOMPARE(rig.text("chipLabel"), QStringLiteral("PROTECTED"));
    rig.clearMessages();
    tunnel.clearCalls();
    // The helper's stop takes the tunnel down.
    tunnel.onCall([&tunnel](const FakeTunnel::Call& call) {
        if (call.method == QLatin1String("stop"))
            tunnel.script("stage", {"disconnected"});
    });

    tunnel.script("stage", {"reconnect"});
    tunnel.emitStage(QStringLiteral("reconnect"));
    QVERIFY(spinUntil([&] { return rig.h.shown.size() == 1; }, 5s));
    // Never PROTECTED while the peer is unreachable; the status line says what happens.
    QCOMPARE(rig.controller.vpnState(), VpnConnectionState::connecting);
    QCOMPARE(rig.text("chipLabel"), QStringLiteral("CONNECTING"));
    QCOMPARE(rig.text("statusLine"), recoveringText);
    QCOMPARE(rig.h.shown, QStringList{recoveringText});
    // Nothing waited yet but the recovery's limit.
    QCOMPARE(rig.gate.requested(), QList<std::chrono::milliseconds>{VpnService::recoveryLimit});

    const bool pastLimit = recovery == Recovery::failedAfterLimit || recovery == Recovery::pressedAfterLimit;
    if (pastLimit) {
        rig.gate.open();
        QVERIFY(spinUntil([&] { return rig.controller.vpnState() == VpnConnectionState::error; }, 5s));
        rig.gate.close();
        QCOMPARE(rig.text("statusLine"), WindowsVpnControlsState::statusLineFor(VpnConnectionState::error));
    }
    switch (recovery) {
    case Recovery::healed:
        tunnel.script("stage", {"connected"});
        tunnel.emitStage(QStringLiteral("connected"));
        break;
    case Recovery::failedAfterLimit:
        break;
    case Recovery::pressedWhileRecovering:
    case Recovery::pressedAfterLimit:
        QVERIFY(rig.press());
        break;
    case Recovery::dropped:
        tunnel.script("stage", {"disconnected"});
        tunnel.emitStage(QStringLiteral("disconnected"));
        break;
    }
    QVERIFY(spinUntil([&] { return rig.controller.vpnState() == state && rig.h.shown.size() >= messages.size(); }, 5s));
    processEvents();

    QCOMPARE(rig.text("chipLabel"), chip);
    QCOMPARE(rig.text("statusLine"), WindowsVpnControlsState::statusLineFor(state));
    QCOMPARE(rig.h.shown, messages);
    QCOMPARE(rig.w->barTexts, messages);
    QCOMPARE(tunnel.count("stop"), stops);
    QCOMPARE(tunnel.count("start"), 0);
    QVERIFY(rig.h.stored(QStringLiteral("access_token")).has_value());
    if (state != VpnConnectionState::error)
        QVERIFY(!rig.vpn.recovering());

    // The next press works: it connects from READY TO CONNECT, disconnects from PROTECTED,
    // and gets the user out of the error.
    rig.clearMessages();
    if (state == VpnConnectionState::disconnected)
        tunnel.script("stage", {"disconnected", "disconnected", "connected"});
    else
        tunnel.script("stage", {state == VpnConnectionState::error ? "reconnect" : "connected"});
    QVERIFY(rig.press());
    if (state == VpnConnectionState::disconnected) {
        QCOMPARE(rig.controller.vpnState(), VpnConnectionState::connected);
        QCOMPARE(rig.text("chipLabel"), QStringLiteral("PROTECTED"));
    } else {
        QCOMPARE(rig.controller.vpnState(), VpnConnectionState::disconnected);
        QCOMPARE(rig.text("chipLabel"), QStringLiteral("READY TO CONNECT"));
    }
    QVERIFY(rig.idle());
}

QTEST_MAIN(FaultMatrixTest)
#include "fault_matrix_test.moc"
