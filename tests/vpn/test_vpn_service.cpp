#include "services/vpn_service.h"
#include "utils/wg_config.h"

#include "support/await.h"
#include "support/fake_delay.h"
#include "support/fake_tunnel.h"

#include <QCoro/QCoroSignal>
#include <QTest>

#include <chrono>
#include <memory>
#include <stdexcept>

using namespace vant;
using namespace vant::test;
using namespace std::chrono_literals;

using Replies = QList<FakeTunnel::Reply>;
Q_DECLARE_METATYPE(Replies)

namespace {

const QString deniedText = QStringLiteral("Разрешение VPN отклонено");
const QString invalidConfigText = QStringLiteral("Некорректная конфигурация канала");
const QString timeoutText = QStringLiteral("Не удалось подключиться. Попробуйте еще раз.");
const QString stopFailedText =
    QStringLiteral("Не удалось отключить VPN. Попробуйте запустить приложение от администратора.");

const QString config = QStringLiteral("[Interface]\r\nPrivateKey = k\r\n[Peer]\r\nEndpoint = 198.51.100.7:51820\r\n");

FakeTunnel::Reply fail(const char* code) { return FakeTunnel::Reply::failure(QString::fromLatin1(code)); }

Replies repeat(int times, const FakeTunnel::Reply& reply) { return Replies(times, reply); }

// A service over a scripted plug-in, recording every notification as
// "<state>" or "<state>: <errorMessage>" at the moment it arrives.
struct Rig {
    std::shared_ptr<FakeTunnel> tunnel = FakeTunnel::create();
    FakeDelay delay;
    std::unique_ptr<VpnService> service;
    QStringList seen;

    Rig()
    {
        TunnelPlugin plugin = tunnel->plugin();
        service = std::make_unique<VpnService>(&plugin, delay.delay());
        QObject::connect(service.get(), &VpnService::stateChanged, [this] { seen.append(current()); });
    }

    QString current() const
    {
        QString text = toString(service->state());
        if (const auto error = service->errorMessage())
            text += QStringLiteral(": ") + *error;
        return text;
    }

    // Initializes with `stage` as the plug-in's answer to the take-over poll, then forgets
    // the calls, the waits and the notifications made so far.
    void start(const FakeTunnel::Reply& stage = FakeTunnel::Reply::null())
    {
        tunnel->script(QStringLiteral("stage"), {stage});
        awaitTask(service->initialize());
        tunnel->script(QStringLiteral("stage"), {});
        reset();
    }

    void reset()
    {
        tunnel->clearCalls();
        delay.clear();
        seen.clear();
    }

    int stagePolls() const { return tunnel->count(QStringLiteral("stage")); }

    // Whether the toggle question polls the plug-in (no procedure under way, no changing
    // state): it asks once and follows a reply of "connected".
    bool toggleAsksThePlugin()
    {
        tunnel->clearCalls();
        tunnel->script(QStringLiteral("stage"), {"connected"});
        const bool disconnects = awaitTask(service->shouldDisconnectForToggle());
        return disconnects && stagePolls() == 1;
    }

    // Every requested pause is one poll interval.
    bool allWaitsArePollIntervals() const
    {
        const auto waits = delay.requested();
        return std::all_of(waits.begin(), waits.end(), [](auto w) { return w == 250ms; });
    }
};

// The description of the failure a task ends with, or an empty text when it succeeds.
template <typename T>
QString failureOf(QCoro::Task<T> task)
{
    try {
        awaitTask(std::move(task));
    } catch (const AwaitTimeout&) {
        throw;
    } catch (...) {
        return describeError(std::current_exception());
    }
    return {};
}

// A pause that ends only when `gate` fires (a plain function: lambdas that are coroutines
// themselves are kept out of this code base).
QCoro::Task<void> untilGateOpens(Interrupt& gate, int& pauses)
{
    ++pauses;
    co_await qCoro(&gate, &Interrupt::fired);
}

QString state(const char* name) { return QStringLiteral("VpnConnectionState.") + QLatin1String(name); }
QString state(const char* name, const QString& error) { return state(name) + QStringLiteral(": ") + error; }
QString stateError(const QString& error) { return state("error", error); }
QString vpnFailure(const QString& text) { return QStringLiteral("Ошибка VPN: ") + text; }

}  // namespace

class VpnServiceTest : public QObject {
    Q_OBJECT

private slots:
    void stages_data();
    void stages();
    void stageDecodingOfOddValues();
    void enumerationsPrintTypeAndValue();
    void stateErrorDescription();

    void initializeTakesOverTheTunnel_data();
    void initializeTakesOverTheTunnel();
    void initializeRetriesAfterFailureAndSubscribesOnce();
    void overlappingInitializeSubscribesOnce();
    void syncFromPlatformNeverFails();
    void stageEventsReconcileOutsideProcedures_data();
    void stageEventsReconcileOutsideProcedures();
    void failedConnectCleansUpWhenTheHelperIsBack_data();
    void failedConnectCleansUpWhenTheHelperIsBack();
    void stageEventEndsThePauseEarly_data();
    void stageEventEndsThePauseEarly();
    void prepareAsksThePluginEveryTime();
    void destroyingTheServiceEndsItsWaits();

    void connectScenarios_data();
    void connectScenarios();
    void connectSendsStartWithTheTextAsReceived();
    void failedPollIsPassedOnOnceStateIsError();
    void procedureFailsUntouchedWhenInitializeFails_data();
    void procedureFailsUntouchedWhenInitializeFails();

    void disconnectScenarios_data();
    void disconnectScenarios();
    void disconnectInitializesOnlyOnce();

    void toggleAnswersWhenIdle_data();
    void toggleAnswersWhenIdle();
    void toggleFollowsIntentDuringProcedure_data();
    void toggleFollowsIntentDuringProcedure();

    void disposeStopsATunnelThatIsUpOrChanging_data();
    void disposeStopsATunnelThatIsUpOrChanging();
    void stopStartedByDisposeOutlivesTheService();
};

// ---- Stages and texts ------------------------------------------------------------------

void VpnServiceTest::stages_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<VpnStage>("stage");
    QTest::addColumn<VpnConnectionState>("polled");
    QTest::addColumn<VpnStage>("asEvent");

    using S = VpnStage;
    using C = VpnConnectionState;
    QTest::newRow("connected") << "connected" << S::connected << C::connected << S::connected;
    QTest::newRow("connecting") << "connecting" << S::connecting << C::connecting << S::connecting;
    QTest::newRow("disconnecting") << "disconnecting" << S::disconnecting << C::disconnecting << S::disconnecting;
    QTest::newRow("disconnected") << "disconnected" << S::disconnected << C::disconnected << S::disconnected;
    QTest::newRow("waitingConnection") << "wait_connection" << S::waitingConnection << C::connecting
                                       << S::waitingConnection;
    QTest::newRow("authenticating") << "authenticating" << S::authenticating << C::connecting << S::authenticating;
    QTest::newRow("reconnect") << "reconnect" << S::reconnect << C::connecting << S::reconnect;
    QTest::newRow("noConnection") << "no_connection" << S::noConnection << C::disconnected << S::noConnection;
    QTest::newRow("preparing") << "prepare" << S::preparing << C::connecting << S::preparing;
    // A denial is only seen by polling; as an event it reads as disconnected.
    QTest::newRow("denied") << "denied" << S::denied << C::error << S::disconnected;
    QTest::newRow("exiting") << "exiting" << S::exiting << C::disconnecting << S::exiting;
}

void VpnServiceTest::stages()
{
    QFETCH(QString, code);
    QFETCH(VpnStage, stage);
    QFETCH(VpnConnectionState, polled);
    QFETCH(VpnStage, asEvent);

    QCOMPARE(stageCode(stage), code);
    QCOMPARE(polledState(stage), polled);
    QCOMPARE(decodePolledStage(code), stage);
    QCOMPARE(decodeStageEvent(code), asEvent);
}

void VpnServiceTest::stageDecodingOfOddValues()
{
    // A poll reads null and unknown texts as disconnected ...
    QCOMPARE(decodePolledStage(QVariant()), VpnStage::disconnected);
    QCOMPARE(decodePolledStage(QStringLiteral("unknown")), VpnStage::disconnected);
    QCOMPARE(decodePolledStage(QStringLiteral("Connected")), VpnStage::disconnected);
    // ... an event reads them, and anything that is not a text, as no connection.
    QCOMPARE(decodeStageEvent(QVariant()), VpnStage::noConnection);
    QCOMPARE(decodeStageEvent(QStringLiteral("unknown")), VpnStage::noConnection);
    QCOMPARE(decodeStageEvent(QVariant(0)), VpnStage::noConnection);
    QCOMPARE(decodeStageEvent(QVariantMap{{QStringLiteral("stage"), QStringLiteral("connected")}}),
             VpnStage::noConnection);
}

void VpnServiceTest::enumerationsPrintTypeAndValue()
{
    QCOMPARE(toString(VpnConnectionState::connected), QStringLiteral("VpnConnectionState.connected"));
    QCOMPARE(toString(VpnConnectionState::error), QStringLiteral("VpnConnectionState.error"));
    QCOMPARE(toString(VpnStage::waitingConnection), QStringLiteral("VpnStage.waitingConnection"));
}

void VpnServiceTest::stateErrorDescription()
{
    const VpnStateException error(deniedText);
    QCOMPARE(error.text(), deniedText);
    QCOMPARE(error.description(), vpnFailure(deniedText));
    QCOMPARE(describeError(std::make_exception_ptr(error)), vpnFailure(deniedText));
    // The user reads the Russian text alone, never a class name; a platform error gives the
    // helper's own message.
    QCOMPARE(userMessage(std::make_exception_ptr(error)), deniedText);
    QCOMPARE(userMessage(std::make_exception_ptr(PlatformException("unauthorized", "Нет доступа"))),
             QStringLiteral("Нет доступа"));
}

// ---- Initialization and take-over ------------------------------------------------------

void VpnServiceTest::initializeTakesOverTheTunnel_data()
{
    QTest::addColumn<FakeTunnel::Reply>("stage");
    QTest::addColumn<QStringList>("seen");

    QTest::newRow("tunnel up from an earlier run") << FakeTunnel::Reply("connected") << QStringList{state("connected")};
    QTest::newRow("starting stage") << FakeTunnel::Reply("wait_connection") << QStringList{state("connecting")};
    QTest::newRow("stopping stage") << FakeTunnel::Reply("exiting") << QStringList{state("disconnecting")};
    QTest::newRow("denial sets its text before the state")
        << FakeTunnel::Reply("denied") << QStringList{stateError(deniedText)};
    QTest::newRow("no tunnel: nothing changes") << FakeTunnel::Reply("no_connection") << QStringList{};
    QTest::newRow("null: nothing changes") << FakeTunnel::Reply::null() << QStringList{};
    QTest::newRow("failed poll: nothing changes") << fail("stage_failed") << QStringList{};
}

void VpnServiceTest::initializeTakesOverTheTunnel()
{
    QFETCH(FakeTunnel::Reply, stage);
    QFETCH(QStringList, seen);

    Rig rig;
    rig.tunnel->script(QStringLiteral("stage"), {stage});
    awaitTask(rig.service->initialize());

    QCOMPARE(rig.tunnel->methods(), (QStringList{"initialize", "stage"}));
    const QVariantMap arguments = rig.tunnel->calls().first().arguments.toMap();
    QCOMPARE(arguments.value("localizedDescription"), QVariant("zavo0"));
    QCOMPARE(arguments.value("win32ServiceName"), QVariant("zavo0"));
    QCOMPARE(arguments.value("vpnName"), QVariant("VANT"));
    QVERIFY(arguments.contains("groupId"));
    QVERIFY(arguments.value("groupId").isNull());
    QCOMPARE(arguments.size(), 4);
    QCOMPARE(rig.tunnel->listenCount(), 1);
    QCOMPARE(rig.seen, seen);

    // Taking over the same stage again notifies nobody.
    rig.tunnel->script(QStringLiteral("stage"), {stage});
    awaitTask(rig.service->syncFromPlatform());
    QCOMPARE(rig.seen, seen);
}

void VpnServiceTest::initializeRetriesAfterFailureAndSubscribesOnce()
{
    Rig rig;
    rig.tunnel->failOnce(QStringLiteral("initialize"), PlatformException("busy", "helper not ready"));
    QCOMPARE(failureOf(rig.service->initialize()), QStringLiteral("PlatformException(busy, helper not ready)"));
    QCOMPARE(rig.tunnel->methods(), QStringList{"initialize"});
    QCOMPARE(rig.tunnel->listenCount(), 0);

    awaitTask(rig.service->initialize());
    QCOMPARE(rig.tunnel->methods(), (QStringList{"initialize", "initialize", "stage"}));
    QCOMPARE(rig.tunnel->listenCount(), 1);

    // Once it has succeeded, initialize does nothing more.
    awaitTask(rig.service->initialize());
    QCOMPARE(rig.tunnel->methods().size(), 3);
    QCOMPARE(rig.tunnel->listenCount(), 1);
}

void VpnServiceTest::overlappingInitializeSubscribesOnce()
{
    Rig rig;
    auto first = rig.service->initialize();
    auto second = rig.service->initialize();
    awaitTask(std::move(first));
    awaitTask(std::move(second));
    QCOMPARE(rig.tunnel->count(QStringLiteral("initialize")), 2);
    QCOMPARE(rig.tunnel->listenCount(), 1);
}

void VpnServiceTest::syncFromPlatformNeverFails()
{
    Rig rig;
    // Before initialization there is nothing to ask.
    rig.tunnel->script(QStringLiteral("stage"), {"connected"});
    awaitTask(rig.service->syncFromPlatform());
    QCOMPARE(rig.tunnel->calls().size(), 0);
    QCOMPARE(rig.service->state(), VpnConnectionState::disconnected);

    rig.start("connected");
    rig.tunnel->failOnce(QStringLiteral("stage"));
    awaitTask(rig.service->syncFromPlatform());
    QCOMPARE(rig.service->state(), VpnConnectionState::connected);

    // A listener that throws does not fail the take-over.
    rig.tunnel->script(QStringLiteral("stage"), {"exiting"});
    QObject::connect(rig.service.get(), &VpnService::stateChanged, [] { throw std::runtime_error("listener"); });
    awaitTask(rig.service->syncFromPlatform());
    QCOMPARE(rig.service->state(), VpnConnectionState::disconnecting);
}

void VpnServiceTest::stageEventsReconcileOutsideProcedures_data()
{
    QTest::addColumn<FakeTunnel::Reply>("initial");  // the take-over stage: sets the state
    QTest::addColumn<QVariant>("event");
    QTest::addColumn<QStringList>("seen");
    QTest::addColumn<int>("lost");  // connectionLost signals

    const FakeTunnel::Reply up("connected");
    const FakeTunnel::Reply idle = FakeTunnel::Reply::null();
    const FakeTunnel::Reply failed("denied");
    // The tunnel went away outside the client: the state follows and the loss is told.
    for (const QVariant& gone : {QVariant("disconnected"), QVariant("no_connection"), QVariant("denied"),
                                 QVariant("unknown"), QVariant(), QVariant(7)})
        QTest::addRow("connected, event %s", qPrintable(gone.toString())) << up << gone
                                                                          << QStringList{state("disconnected")} << 1;
    // Stages on the way somewhere change nothing by themselves.
    for (const char* passing : {"connecting", "prepare", "exiting", "disconnecting"})
        QTest::addRow("connected, event %s", passing) << up << QVariant(passing) << QStringList{} << 0;
    // Except a connected tunnel that the helper rebuilds: never shown up meanwhile.
    QTest::newRow("connected, event reconnect") << up << QVariant("reconnect") << QStringList{state("connecting")} << 0;
    // A tunnel that came up outside the client is shown as up; an old error text goes.
    QTest::newRow("disconnected, event connected") << idle << QVariant("connected")
                                                   << QStringList{state("connected")} << 0;
    QTest::newRow("error, event connected") << failed << QVariant("connected") << QStringList{state("connected")}
                                            << 0;
    QTest::newRow("disconnected, event disconnected") << idle << QVariant("disconnected") << QStringList{} << 0;
    QTest::newRow("error, event disconnected") << failed << QVariant("disconnected") << QStringList{} << 0;
    // A tunnel taken over while it was changing is followed to where it settles (the round
    // button refuses presses while the state says it is changing).
    QTest::newRow("changing state, event connected") << FakeTunnel::Reply("prepare") << QVariant("connected")
                                                     << QStringList{state("connected")} << 0;
    QTest::newRow("changing state, event disconnected") << FakeTunnel::Reply("exiting") << QVariant("disconnected")
                                                        << QStringList{state("disconnected")} << 0;
    QTest::newRow("changing state, event on the way") << FakeTunnel::Reply("prepare") << QVariant("connecting")
                                                      << QStringList{} << 0;
}

void VpnServiceTest::stageEventsReconcileOutsideProcedures()
{
    QFETCH(FakeTunnel::Reply, initial);
    QFETCH(QVariant, event);
    QFETCH(QStringList, seen);
    QFETCH(int, lost);

    Rig rig;
    rig.start(initial);
    int lostSignals = 0;
    QObject::connect(rig.service.get(), &VpnService::connectionLost, [&] { ++lostSignals; });
    rig.tunnel->emitStage(event);

    QCOMPARE(rig.seen, seen);
    QCOMPARE(lostSignals, lost);
    // The event itself is the tunnel's word: nothing is asked of the plug-in.
    QCOMPARE(rig.tunnel->calls().size(), 0);
    // After disposal nobody listens any more.
    rig.service->dispose();
    rig.tunnel->emitStage(QVariant("disconnected"));
    QCOMPARE(rig.seen, seen);
}

// A connect fails while the helper is away, so its tunnel cannot be verified down: once the
// helper is back and reports a tunnel, the service takes it down by itself (verified) and
// keeps the connect's error; a helper that reports no tunnel settles it.
void VpnServiceTest::failedConnectCleansUpWhenTheHelperIsBack_data()
{
    QTest::addColumn<QVariant>("reported");
    QTest::addColumn<int>("stops");
    QTest::newRow("half-made tunnel") << QVariant("connecting") << 1;
    QTest::newRow("tunnel that came up meanwhile") << QVariant("connected") << 1;
    QTest::newRow("no tunnel") << QVariant("disconnected") << 0;
}

void VpnServiceTest::failedConnectCleansUpWhenTheHelperIsBack()
{
    QFETCH(QVariant, reported);
    QFETCH(int, stops);

    Rig rig;
    rig.start();
    const PlatformException away("service_unavailable", "Служба VANT не запущена");
    rig.tunnel->failAlways(QStringLiteral("stage"), away);
    rig.tunnel->failAlways(QStringLiteral("stop"), away);
    QCOMPARE(failureOf(rig.service->connect(config)), vpnFailure(timeoutText));
    QCOMPARE(rig.seen, (QStringList{state("connecting"), stateError(timeoutText)}));
    rig.tunnel->stopFailing(QStringLiteral("stage"));
    rig.tunnel->stopFailing(QStringLiteral("stop"));
    rig.tunnel->script(QStringLiteral("stage"), {"disconnected"});
    rig.reset();

    rig.tunnel->emitStage(reported);
    QVERIFY(spinUntil([&] { return rig.tunnel->count(QStringLiteral("stop")) == stops; }));
    processEvents();
    QCOMPARE(rig.tunnel->count(QStringLiteral("stop")), stops);
    if (stops)
        QCOMPARE(rig.tunnel->methods(), (QStringList{"stop", "stage"}));
    // The connect's error stays until the next procedure; nothing is owed any more.
    QCOMPARE(rig.seen, QStringList{});
    QCOMPARE(rig.service->state(), VpnConnectionState::error);
    rig.tunnel->emitStage(QVariant("connecting"));
    processEvents();
    QCOMPARE(rig.tunnel->count(QStringLiteral("stop")), stops);
}

void VpnServiceTest::stageEventEndsThePauseEarly_data()
{
    QTest::addColumn<bool>("connecting");
    QTest::newRow("waiting for connected") << true;
    QTest::newRow("waiting for stopped") << false;
}

void VpnServiceTest::stageEventEndsThePauseEarly()
{
    QFETCH(bool, connecting);

    // Pauses that end only when the test opens the gate (at the end), or through an event.
    Interrupt gate;
    int pauses = 0;
    Delay held = [&gate, &pauses](std::chrono::milliseconds) { return untilGateOpens(gate, pauses); };
    auto tunnel = FakeTunnel::create();
    TunnelPlugin plugin = tunnel->plugin();
    VpnService service(&plugin, held);
    tunnel->script(QStringLiteral("stage"), {connecting ? "disconnected" : "connected"});
    awaitTask(service.initialize());
    tunnel->clearCalls();

    tunnel->script(QStringLiteral("stage"), {connecting ? "connecting" : "connected"});
    bool done = false;
    auto run = [](VpnService& s, bool up, bool& finished) -> QCoro::Task<void> {
        if (up)
            co_await s.connect(config);
        else
            co_await s.disconnect();
        finished = true;
    }(service, connecting, done);
    QVERIFY(spinUntil([&] { return pauses == 1; }));
    const int pollsBefore = tunnel->count(QStringLiteral("stage"));

    // The helper tells of the change: the pause ends at once, the next poll sees it.
    tunnel->script(QStringLiteral("stage"), {connecting ? "connected" : "disconnected"});
    tunnel->emitStage(connecting ? "connected" : "disconnected");
    QVERIFY(spinUntil([&] { return done; }));
    QCOMPARE(tunnel->count(QStringLiteral("stage")), pollsBefore + 1);
    QCOMPARE(pauses, 1);
    QCOMPARE(service.state(), connecting ? VpnConnectionState::connected : VpnConnectionState::disconnected);

    gate.fire();
    processEvents();
}

void VpnServiceTest::prepareAsksThePluginEveryTime()
{
    Rig rig;
    awaitTask(rig.service->prepare());
    QCOMPARE(rig.tunnel->methods(), (QStringList{"initialize", "stage"}));
    rig.reset();

    // Initialized before: "initialize" goes out again, so a helper that went away is found now.
    awaitTask(rig.service->prepare());
    QCOMPARE(rig.tunnel->methods(), QStringList{"initialize"});
    rig.tunnel->failOnce(QStringLiteral("initialize"),
                         PlatformException("service_unavailable", "Служба VANT не запущена"));
    QCOMPARE(failureOf(rig.service->prepare()),
             QStringLiteral("PlatformException(service_unavailable, Служба VANT не запущена)"));
    QCOMPARE(rig.seen, QStringList{});
    QCOMPARE(rig.service->errorMessage(), std::nullopt);
}

void VpnServiceTest::destroyingTheServiceEndsItsWaits()
{
    Rig rig;
    rig.start();
    rig.tunnel->hold(QStringLiteral("stage"));
    rig.tunnel->script(QStringLiteral("stage"), {"connected"});
    std::exception_ptr failure;
    bool ended = false;
    auto run = [](VpnService& s, std::exception_ptr& out, bool& finished) -> QCoro::Task<void> {
        try {
            co_await s.connect(config);
        } catch (...) {
            out = std::current_exception();
        }
        finished = true;
    }(*rig.service, failure, ended);
    QVERIFY(spinUntil([&] { return rig.tunnel->pending(QStringLiteral("stage")) == 1; }));

    // The service goes away while its connect waits on the plug-in: the connect ends now,
    // and the answer that comes later resumes nothing of the service.
    rig.service.reset();
    QVERIFY(ended);
    QVERIFY(isCancellation(failure));
    rig.tunnel->release(QStringLiteral("stage"));
    processEvents();
}

// ---- Connect ---------------------------------------------------------------------------

void VpnServiceTest::connectScenarios_data()
{
    QTest::addColumn<QString>("configText");
    QTest::addColumn<Replies>("stages");
    QTest::addColumn<Replies>("startReplies");
    QTest::addColumn<QStringList>("seen");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<int>("polls");
    QTest::addColumn<int>("waits");
    QTest::addColumn<int>("stops");  // a failure after "start" stops the tunnel, verified

    const QStringList up{state("connecting"), state("connected")};
    const Replies down{"disconnected"};  // the answer to the clean-up's first poll
    QTest::newRow("connected at the first poll, no wait")
        << config << Replies{"connected"} << Replies{} << up << QString() << 1 << 0 << 0;
    QTest::newRow("starting stages are waited out, never mapped")
        << config << Replies{"connecting", "wait_connection", "authenticating", "reconnect", "prepare",
                             "disconnected", "no_connection", "exiting", "connected"}
        << Replies{} << up << QString() << 9 << 8 << 0;
    QTest::newRow("failed polls are ignored while connecting")
        << config << Replies{fail("a"), fail("b"), "connected"} << Replies{} << up << QString() << 3 << 2 << 0;
    QTest::newRow("connected at the 60th poll")
        << config << repeat(59, "connecting") + Replies{"connected"} << Replies{} << up << QString() << 60 << 59
        << 0;
    QTest::newRow("time-out after 60 polls and 60 waits, then a verified stop")
        << config << repeat(60, "connecting") + down << Replies{}
        << QStringList{state("connecting"), stateError(timeoutText)} << vpnFailure(timeoutText) << 61 << 60 << 1;
    QTest::newRow("failed polls count towards the 60")
        << config << repeat(60, fail("a")) + down << Replies{}
        << QStringList{state("connecting"), stateError(timeoutText)} << vpnFailure(timeoutText) << 61 << 60 << 1;
    QTest::newRow("time-out, the tunnel goes down only at the second stop")
        << config << repeat(60, "connecting") + repeat(20, "connecting") + down << Replies{}
        << QStringList{state("connecting"), stateError(timeoutText)} << vpnFailure(timeoutText) << 81 << 80 << 2;
    QTest::newRow("denied")
        << config << Replies{"connecting", "denied"} + down << Replies{}
        << QStringList{state("connecting"), stateError(deniedText)} << vpnFailure(deniedText) << 3 << 1 << 1;
    QTest::newRow("start fails with a platform error: its message, never its class")
        << config << down << Replies{FakeTunnel::Reply::failure("start_failed", "no service")}
        << QStringList{state("connecting"), stateError("no service")}
        << QStringLiteral("PlatformException(start_failed, no service)") << 1 << 0 << 1;
    QTest::newRow("configuration without endpoint")
        << QStringLiteral("[Interface]\nPrivateKey = k\n[Peer]\nendpoint = h:1\n") << Replies{"connected"}
        << Replies{} << QStringList{state("connecting"), stateError(invalidConfigText)}
        << vpnFailure(invalidConfigText) << 0 << 0 << 0;
}

void VpnServiceTest::connectScenarios()
{
    QFETCH(QString, configText);
    QFETCH(Replies, stages);
    QFETCH(Replies, startReplies);
    QFETCH(QStringList, seen);
    QFETCH(QString, failure);
    QFETCH(int, polls);
    QFETCH(int, waits);
    QFETCH(int, stops);

    Rig rig;
    rig.start();
    // Connect starts from a clean slate even after an earlier failure.
    rig.tunnel->script(QStringLiteral("stage"), {"denied"});
    awaitTask(rig.service->syncFromPlatform());
    rig.reset();

    rig.tunnel->script(QStringLiteral("stage"), stages);
    rig.tunnel->script(QStringLiteral("start"), startReplies);
    QCOMPARE(failureOf(rig.service->connect(configText)), failure);

    QCOMPARE(rig.seen.first(), state("connecting"));  // the old error text is gone
    QCOMPARE(rig.seen, seen);
    QCOMPARE(rig.stagePolls(), polls);
    QCOMPARE(rig.delay.count(), waits);
    QVERIFY(rig.allWaitsArePollIntervals());
    QCOMPARE(rig.tunnel->count(QStringLiteral("start")), extractEndpoint(configText) ? 1 : 0);
    QCOMPARE(rig.tunnel->count(QStringLiteral("stop")), stops);
    // The error is shown only once the tunnel is verified down.
    if (stops)
        QCOMPARE(rig.tunnel->methods().last(), QStringLiteral("stage"));
    QCOMPARE(rig.tunnel->count(QStringLiteral("initialize")), 0);

    // The intent is over: the next toggle question asks the plug-in.
    QVERIFY(rig.toggleAsksThePlugin());
}

void VpnServiceTest::connectSendsStartWithTheTextAsReceived()
{
    Rig rig;
    rig.tunnel->script(QStringLiteral("stage"), {FakeTunnel::Reply::null(), "connected"});
    awaitTask(rig.service->connect(config));

    // connect initializes first, then starts and polls.
    QCOMPARE(rig.tunnel->methods(), (QStringList{"initialize", "stage", "start", "stage"}));
    const QVariantMap arguments = rig.tunnel->calls(QStringLiteral("start")).first().arguments.toMap();
    QCOMPARE(arguments.value("serverAddress"), QVariant("198.51.100.7:51820"));
    QCOMPARE(arguments.value("wgQuickConfig"), QVariant(config));
    QVERIFY(arguments.value("providerBundleIdentifier").toString().endsWith(".WGExtension"));
    QVERIFY(arguments.value("providerBundleIdentifier").toString().count('.') >= 2);
    QCOMPARE(arguments.size(), 3);
}

void VpnServiceTest::failedPollIsPassedOnOnceStateIsError()
{
    // While connect polls, a take-over poll of the plug-in sees a denial; the next failed
    // poll of connect is then final and the denial's text stays.
    Rig rig;
    rig.start();
    rig.tunnel->setImmediateReplies(true);
    bool synced = false;
    rig.tunnel->onCall([&](const FakeTunnel::Call& call) {
        if (call.method == "stage" && !synced) {
            synced = true;
            awaitTask(rig.service->syncFromPlatform());  // takes "denied", the first reply
        }
    });
    rig.tunnel->script(QStringLiteral("stage"),
                       {"denied", FakeTunnel::Reply::failure("gone", "channel closed"), "disconnected"});

    QCOMPARE(failureOf(rig.service->connect(config)), QStringLiteral("PlatformException(gone, channel closed)"));
    QCOMPARE(rig.seen, (QStringList{state("connecting"), stateError(deniedText)}));
    QCOMPARE(rig.stagePolls(), 3);  // the last one verifies the clean-up's stop
    QCOMPARE(rig.tunnel->count(QStringLiteral("stop")), 1);
    QCOMPARE(rig.delay.count(), 0);
}

void VpnServiceTest::procedureFailsUntouchedWhenInitializeFails_data()
{
    QTest::addColumn<bool>("connecting");
    QTest::newRow("connect") << true;
    QTest::newRow("disconnect") << false;
}

void VpnServiceTest::procedureFailsUntouchedWhenInitializeFails()
{
    QFETCH(bool, connecting);
    Rig rig;
    rig.tunnel->failOnce(QStringLiteral("initialize"));
    const QString failure =
        failureOf(connecting ? rig.service->connect(config) : rig.service->disconnect());
    QCOMPARE(failure, FakeTunnel::defaultError().description());
    QCOMPARE(rig.tunnel->methods(), QStringList{"initialize"});
    QCOMPARE(rig.seen, QStringList{});
    QCOMPARE(rig.service->errorMessage(), std::nullopt);

    // Nothing is left half-way: the toggle question still asks the plug-in.
    QVERIFY(rig.toggleAsksThePlugin());
}

// ---- Disconnect ------------------------------------------------------------------------

void VpnServiceTest::disconnectScenarios_data()
{
    QTest::addColumn<FakeTunnel::Reply>("initial");  // the take-over stage: sets the state
    QTest::addColumn<Replies>("stages");
    QTest::addColumn<Replies>("stopReplies");
    QTest::addColumn<QStringList>("seen");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<int>("stops");
    QTest::addColumn<int>("polls");
    QTest::addColumn<int>("waits");
    QTest::addColumn<std::optional<QString>>("errorAfter");

    const QStringList down{state("disconnecting"), state("disconnected")};
    const QStringList stuck{state("disconnecting"), stateError(stopFailedText)};
    const std::optional<QString> noError;
    const std::optional<QString> stopFailed(stopFailedText);

    // initial | stages | stop replies | seen | failure | stops | polls | waits | errorMessage after
    QTest::newRow("short cut from error keeps the text")
        << FakeTunnel::Reply("denied") << Replies{"disconnected"} << Replies{}
        << QStringList{state("disconnected", deniedText)} << QString() << 0 << 1 << 0
        << std::optional<QString>(deniedText);
    QTest::newRow("short cut: a failed poll counts as no connection")
        << FakeTunnel::Reply("denied") << Replies{fail("x")} << Replies{}
        << QStringList{state("disconnected", deniedText)} << QString() << 0 << 1 << 0
        << std::optional<QString>(deniedText);
    QTest::newRow("short cut when already disconnected")
        << FakeTunnel::Reply::null() << Replies{"no_connection"} << Replies{} << QStringList{} << QString() << 0
        << 1 << 0 << noError;
    QTest::newRow("connected: stopped and verified although the plug-in says down")
        << FakeTunnel::Reply("connected") << Replies{"disconnected"} << Replies{} << down << QString() << 1 << 2
        << 0 << noError;
    QTest::newRow("idle but the plug-in reports a tunnel")
        << FakeTunnel::Reply::null() << Replies{"connected", "exiting", "no_connection"} << Replies{} << down
        << QString() << 1 << 3 << 1 << noError;
    QTest::newRow("changing state is never short-cut")
        << FakeTunnel::Reply("prepare") << Replies{"no_connection"} << Replies{} << down << QString() << 1 << 2
        << 0 << noError;
    QTest::newRow("verified after a few polls, failed polls waited out")
        << FakeTunnel::Reply("connected")
        << Replies{"connected", "connected", fail("p"), "disconnecting", "disconnected"} << Replies{} << down
        << QString() << 1 << 5 << 3 << noError;
    QTest::newRow("a failed stop that takes effect is a success")
        << FakeTunnel::Reply("connected") << Replies{"connected", "connected", "no_connection"}
        << Replies{fail("stop")} << down << QString() << 1 << 3 << 1 << noError;
    QTest::newRow("second attempt succeeds after 20 polls")
        << FakeTunnel::Reply("connected") << repeat(21, "connected") + Replies{"disconnected"} << Replies{}
        << down << QString() << 2 << 22 << 20 << noError;
    QTest::newRow("still running after two stops")
        << FakeTunnel::Reply("connected") << Replies{"connected"} << Replies{} << stuck
        << vpnFailure("VPN tunnel is still running") << 2 << 41 << 40 << stopFailed;
    QTest::newRow("still running, polls failing")
        << FakeTunnel::Reply("connected") << Replies{fail("p")} << Replies{} << stuck
        << vpnFailure("VPN tunnel is still running") << 2 << 41 << 40 << stopFailed;
    // A helper that refuses the stop says why in its own words, not the fixed text.
    const QStringList refused{state("disconnecting"), stateError(QStringLiteral("scripted failure"))};
    const std::optional<QString> helperText(QStringLiteral("scripted failure"));
    QTest::newRow("both stops failed: the later failure")
        << FakeTunnel::Reply("connected") << Replies{"connected"} << Replies{fail("first"), fail("second")}
        << refused << QStringLiteral("PlatformException(second, scripted failure)") << 2 << 41 << 40 << helperText;
    QTest::newRow("first stop failed: its failure is remembered")
        << FakeTunnel::Reply("connected") << Replies{"connected"}
        << Replies{fail("first"), FakeTunnel::Reply::null()} << refused
        << QStringLiteral("PlatformException(first, scripted failure)") << 2 << 41 << 40 << helperText;
}

void VpnServiceTest::disconnectScenarios()
{
    QFETCH(FakeTunnel::Reply, initial);
    QFETCH(Replies, stages);
    QFETCH(Replies, stopReplies);
    QFETCH(QStringList, seen);
    QFETCH(QString, failure);
    QFETCH(int, stops);
    QFETCH(int, polls);
    QFETCH(int, waits);
    QFETCH(std::optional<QString>, errorAfter);

    Rig rig;
    rig.start(initial);
    rig.tunnel->script(QStringLiteral("stage"), stages);
    rig.tunnel->script(QStringLiteral("stop"), stopReplies);
    QCOMPARE(failureOf(rig.service->disconnect()), failure);

    QCOMPARE(rig.seen, seen);
    QCOMPARE(rig.service->errorMessage(), errorAfter);
    QCOMPARE(rig.tunnel->count(QStringLiteral("stop")), stops);
    QCOMPARE(rig.delay.count(), waits);
    QVERIFY(rig.allWaitsArePollIntervals());
    QCOMPARE(rig.tunnel->count(QStringLiteral("start")), 0);
    QCOMPARE(rig.tunnel->count(QStringLiteral("initialize")), 0);
    QCOMPARE(rig.stagePolls(), polls);

    // The intent is over: the next toggle question asks the plug-in.
    QVERIFY(rig.toggleAsksThePlugin());
}

void VpnServiceTest::disconnectInitializesOnlyOnce()
{
    Rig rig;
    awaitTask(rig.service->disconnect());
    awaitTask(rig.service->disconnect());
    QCOMPARE(rig.tunnel->methods(), (QStringList{"initialize", "stage", "stage", "stage"}));
}

// ---- Toggle question -------------------------------------------------------------------

void VpnServiceTest::toggleAnswersWhenIdle_data()
{
    QTest::addColumn<FakeTunnel::Reply>("initial");  // the take-over stage: sets the state
    QTest::addColumn<FakeTunnel::Reply>("poll");
    QTest::addColumn<bool>("disconnects");
    QTest::addColumn<int>("polls");
    QTest::addColumn<QStringList>("seen");  // the state follows what the poll showed

    using C = VpnConnectionState;
    const FakeTunnel::Reply idle = FakeTunnel::Reply::null();
    const FakeTunnel::Reply broken = fail("poll");
    const QStringList none;
    const QStringList nowUp{state("connected")};
    const QStringList nowDown{state("disconnected")};
    // The plug-in's view decides, whatever the service's own state says; a tunnel found up
    // is shown up.
    for (const char* code : {"connected", "connecting", "disconnecting"}) {
        const bool up = QByteArray(code) == "connected";
        QTest::addRow("idle, plug-in %s", code) << idle << FakeTunnel::Reply(code) << true << 1 << (up ? nowUp : none);
        QTest::addRow("error, plug-in %s", code) << FakeTunnel::Reply("denied") << FakeTunnel::Reply(code) << true
                                                 << 1 << (up ? nowUp : none);
    }
    // A tunnel found down while the state said connected is shown down, and the press connects.
    for (const char* code : {"disconnected", "wait_connection", "authenticating", "no_connection",
                             "prepare", "denied", "exiting", "unknown"}) {
        const C polled = polledState(decodePolledStage(QString::fromLatin1(code)));
        const bool down = polled == C::disconnected;
        QTest::addRow("idle, plug-in %s", code) << idle << FakeTunnel::Reply(code) << false << 1 << none;
        QTest::addRow("connected, plug-in %s", code) << FakeTunnel::Reply("connected") << FakeTunnel::Reply(code)
                                                     << false << 1 << (down ? nowDown : none);
    }
    // A tunnel the helper rebuilds holds the machine's traffic: the press gets the user out
    // (a connected one is shown recovering first).
    QTest::newRow("idle, plug-in reconnect") << idle << FakeTunnel::Reply("reconnect") << true << 1 << none;
    QTest::newRow("connected, plug-in reconnect") << FakeTunnel::Reply("connected") << FakeTunnel::Reply("reconnect")
                                                  << true << 1 << QStringList{state("connecting")};
    QTest::newRow("poll fails while connected") << FakeTunnel::Reply("connected") << broken << true << 1 << none;
    QTest::newRow("poll fails while disconnected") << idle << broken << false << 1 << none;
    QTest::newRow("poll fails in error") << FakeTunnel::Reply("denied") << broken << false << 1 << none;
    // A tunnel taken over on its way up may stay there for good: the plug-in is asked like for
    // any other state, and a press stops it. One on its way down answers without asking.
    QTest::newRow("state connecting, plug-in connecting") << FakeTunnel::Reply("prepare") << FakeTunnel::Reply("connecting")
                                                          << true << 1 << none;
    QTest::newRow("state connecting, plug-in connected") << FakeTunnel::Reply("prepare") << FakeTunnel::Reply("connected")
                                                         << true << 1 << nowUp;
    QTest::newRow("state connecting, plug-in disconnected") << FakeTunnel::Reply("prepare")
                                                            << FakeTunnel::Reply("disconnected") << false << 1 << nowDown;
    QTest::newRow("state disconnecting") << FakeTunnel::Reply("exiting") << FakeTunnel::Reply("disconnected") << true
                                         << 0 << none;
}

void VpnServiceTest::toggleAnswersWhenIdle()
{
    QFETCH(FakeTunnel::Reply, initial);
    QFETCH(FakeTunnel::Reply, poll);
    QFETCH(bool, disconnects);
    QFETCH(int, polls);
    QFETCH(QStringList, seen);

    Rig rig;
    rig.start(initial);
    rig.tunnel->script(QStringLiteral("stage"), {poll});
    QCOMPARE(awaitTask(rig.service->shouldDisconnectForToggle()), disconnects);
    QCOMPARE(rig.tunnel->methods(), QStringList(polls, QStringLiteral("stage")));
    QCOMPARE(rig.seen, seen);
}

void VpnServiceTest::toggleFollowsIntentDuringProcedure_data()
{
    QTest::addColumn<bool>("connecting");
    QTest::addColumn<FakeTunnel::Reply>("initial");
    QTest::addColumn<QString>("midCall");  // the plug-in call during which the toggle is asked
    QTest::addColumn<Replies>("stages");
    QTest::addColumn<bool>("disconnects");

    // At the mid call a take-over poll moves the state away from the procedure's own
    // (connected during a connect, disconnected during a disconnect): the intent still rules.
    QTest::newRow("connect") << true << FakeTunnel::Reply::null() << "start"
                             << Replies{"connected", "connecting", "connected"} << false;
    QTest::newRow("disconnect") << false << FakeTunnel::Reply("connected") << "stop"
                                << Replies{"connected", "no_connection", "connected", "disconnected"} << true;
}

void VpnServiceTest::toggleFollowsIntentDuringProcedure()
{
    QFETCH(bool, connecting);
    QFETCH(FakeTunnel::Reply, initial);
    QFETCH(QString, midCall);
    QFETCH(Replies, stages);
    QFETCH(bool, disconnects);

    Rig rig;
    rig.start(initial);
    rig.tunnel->setImmediateReplies(true);
    std::optional<bool> answer;
    int pollsByToggle = -1;
    rig.tunnel->onCall([&](const FakeTunnel::Call& call) {
        if (call.method != midCall || answer)
            return;
        awaitTask(rig.service->syncFromPlatform());
        const int before = rig.stagePolls();
        answer = awaitTask(rig.service->shouldDisconnectForToggle());
        pollsByToggle = rig.stagePolls() - before;
    });
    rig.tunnel->script(QStringLiteral("stage"), stages);
    awaitTask(connecting ? rig.service->connect(config) : rig.service->disconnect());

    QVERIFY(answer.has_value());
    QCOMPARE(*answer, disconnects);
    QCOMPARE(pollsByToggle, 0);
    QCOMPARE(rig.service->state(), connecting ? VpnConnectionState::connected : VpnConnectionState::disconnected);
}

// ---- Disposal --------------------------------------------------------------------------

void VpnServiceTest::disposeStopsATunnelThatIsUpOrChanging_data()
{
    QTest::addColumn<FakeTunnel::Reply>("initial");
    QTest::addColumn<int>("stops");

    QTest::newRow("connected") << FakeTunnel::Reply("connected") << 1;
    QTest::newRow("connecting") << FakeTunnel::Reply("reconnect") << 1;
    QTest::newRow("disconnecting") << FakeTunnel::Reply("exiting") << 1;
    QTest::newRow("disconnected") << FakeTunnel::Reply("no_connection") << 0;
    QTest::newRow("error") << FakeTunnel::Reply("denied") << 0;
}

void VpnServiceTest::disposeStopsATunnelThatIsUpOrChanging()
{
    QFETCH(FakeTunnel::Reply, initial);
    QFETCH(int, stops);

    Rig rig;
    rig.start(initial);
    const VpnConnectionState before = rig.service->state();
    rig.tunnel->script(QStringLiteral("stage"), {"connected", "disconnected"});
    rig.service->dispose();

    // Returns at once: the stop is under way, not finished.
    QCOMPARE(rig.tunnel->cancelCount(), 1);
    QVERIFY(!rig.tunnel->isListening());
    QCOMPARE(rig.tunnel->count(QStringLiteral("stop")), stops);
    QCOMPARE(rig.stagePolls(), 0);
    if (stops) {
        QVERIFY(spinUntil([&] { return rig.stagePolls() == 2; }));
        processEvents();
        QCOMPARE(rig.delay.count(), 1);
    }
    // The stop leaves the state alone, and a disposed service asks and tells nothing more.
    QCOMPARE(rig.service->state(), before);
    const int pollsAfter = rig.stagePolls();
    rig.tunnel->script(QStringLiteral("stage"), {"connected"});
    awaitTask(rig.service->syncFromPlatform());
    QCOMPARE(rig.stagePolls(), pollsAfter);
    QCOMPARE(rig.service->state(), before);
    QCOMPARE(rig.seen, QStringList{});
}

void VpnServiceTest::stopStartedByDisposeOutlivesTheService()
{
    Rig rig;
    rig.start("connected");
    rig.tunnel->script(QStringLiteral("stage"), {"connected"});
    rig.tunnel->failOnce(QStringLiteral("stop"));
    rig.service->dispose();
    rig.service.reset();

    // Both attempts run to their end on what they hold themselves.
    QVERIFY(spinUntil([&] { return rig.stagePolls() == 40 && rig.delay.count() == 40; }));
    processEvents();
    QCOMPARE(rig.tunnel->count(QStringLiteral("stop")), 2);
    QCOMPARE(rig.stagePolls(), 40);
    QVERIFY(rig.allWaitsArePollIntervals());
}

QTEST_GUILESS_MAIN(VpnServiceTest)
#include "test_vpn_service.moc"
