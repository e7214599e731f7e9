// The client's channels against a helper running in this process with the simulated
// backend: the four calls, stage events, refusals, and what happens when the helper is
// missing, goes away, hangs or comes back; the helper's own limits (connections, time-outs,
// peers that never read, descriptors running out) and the stage it keeps and pushes.

#include "backend_simulated.h"
#include "tunnelwire/tunnel_protocol.h"
#include "platform/tunnel_socket_channel.h"
#include "raw_peer.h"
#include "services/tunnel_plugin.h"
#include "support/await.h"
#include "tunnel_daemon.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QSignalSpy>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <functional>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <grp.h>
#include <sys/stat.h>

using namespace vant;
using namespace vant::tunneld;
using vant::test::awaitTask;
using vant::test::spinUntil;
using vant::test::RawPeer;
using vant::test::request;
using vant::test::initializeRequest;

namespace {

const QString privateKey = QStringLiteral("yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=");
const QString publicKey = QStringLiteral("xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=");

QString config(const QString& extra = {})
{
    return QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = 10.9.0.2/32\n%3\n[Peer]\nPublicKey = %2\n"
                          "AllowedIPs = 10.9.0.1/32\nEndpoint = 192.0.2.1:51820\n")
        .arg(privateKey, publicKey, extra);
}

// The failure a task ended with, as the platform error the client sees.
template <typename T>
PlatformException platformFailure(QCoro::Task<T> task)
{
    try {
        awaitTask(std::move(task));
    } catch (const PlatformException& error) {
        return error;
    }
    throw std::runtime_error("the call did not fail with a PlatformException");
}

// The helper's timings, shortened for tests.
TunnelDaemon::Options fastOptions()
{
    TunnelDaemon::Options options;
    options.handshakeWatchInterval = std::chrono::milliseconds(5);
    options.livenessInterval = std::chrono::milliseconds(10);
    return options;
}

SimulatedBackend::Options backendOptions(std::optional<std::chrono::milliseconds> handshakeAfter = std::chrono::milliseconds(0),
                                         std::chrono::milliseconds upDuration = {})
{
    SimulatedBackend::Options options;
    options.handshakeAfter = handshakeAfter;
    options.upDuration = upDuration;
    return options;
}

QString stateDirOf(const QString& socketPath)
{
    return QFileInfo(socketPath).dir().filePath(QStringLiteral("state"));
}

// The simulated backend, with a system that can stop answering.
class FlakyBackend : public SimulatedBackend {
public:
    using SimulatedBackend::SimulatedBackend;
    Presence presence(const QString& interfaceName) override
    {
        if (failing)
            throw ProbeError(QStringLiteral("no descriptors"));
        return SimulatedBackend::presence(interfaceName);
    }
    bool failing = false;
};

// The simulated backend, with faults told as the link notifications tell them, and its
// bring-ups counted.
class FaultyBackend : public SimulatedBackend {
public:
    using SimulatedBackend::SimulatedBackend;
    QCoro::Task<void> up(QString interfaceName, TunnelConfig config, std::shared_ptr<Cancellation> cancellation,
                         std::chrono::milliseconds limit) override
    {
        ++ups;
        answering = true;  // a new tunnel reaches its peer
        return SimulatedBackend::up(std::move(interfaceName), std::move(config), std::move(cancellation), limit);
    }
    // Bytes come back at every look while the peer answers.
    QCoro::Task<PeerStatus> peerStatus(QString interfaceName) override
    {
        auto status = co_await SimulatedBackend::peerStatus(std::move(interfaceName));
        if (answering)
            _received += 92;
        status.receivedBytes = _received;
        co_return status;
    }
    void setDown(const QString& interfaceName) { interfaceSetDown(interfaceName); }
    void uplinkChanges(int count)
    {
        for (int i = 0; i < count; ++i)
            uplinkChanged();
    }
    int ups = 0;
    bool answering = true;

private:
    quint64 _received = 0;
};

// A helper in this process, listening in a temporary directory. Its simulated tunnels live
// in the state directory next to the socket, so a second helper there takes them over.
struct Helper {
    explicit Helper(const QString& socketPath, SimulatedBackend::Options backend = backendOptions(),
                    TunnelDaemon::Options options = fastOptions())
        : Helper(socketPath, (QDir().mkpath(stateDirOf(socketPath)),
                              std::make_unique<SimulatedBackend>(stateDirOf(socketPath), backend)),
                 options)
    {
    }
    // `group`: whose members may connect besides root (none by default).
    Helper(const QString& socketPath, std::unique_ptr<SimulatedBackend> owned, TunnelDaemon::Options options = fastOptions(),
           const QString& group = QString())
    {
        QDir().mkpath(stateDirOf(socketPath));
        simulated = owned.get();
        daemon = std::make_unique<TunnelDaemon>(std::move(owned), PeerAuthorizer(group), options);
        // A helper that cannot listen fails the test that made it (its requests then fail too).
        if (auto failure = daemon->listen(socketPath))
            QTest::qFail(qPrintable(*failure), __FILE__, __LINE__);
        daemon->takeOver();
    }
    SimulatedBackend* simulated = nullptr;
    std::unique_ptr<TunnelDaemon> daemon;
};

// The helper's firewall, as a record of its table: whether it is there and how often it was
// put in.
struct TableRecord {
    bool present = false;
    int replaced = 0;
};
class RecordedFirewall : public Firewall {
public:
    explicit RecordedFirewall(std::shared_ptr<TableRecord> record) : _record(std::move(record)) {}
    std::optional<QString> replace(const FirewallPlan&) override
    {
        _record->present = true;
        ++_record->replaced;
        return std::nullopt;
    }
    std::optional<QString> remove() override
    {
        _record->present = false;
        return std::nullopt;
    }
    bool present() override { return _record->present; }

private:
    std::shared_ptr<TableRecord> _record;
};

// A client of the helper that records the stage events it hears.
struct Listener {
    explicit Listener(TunnelPlugin plugin) : tunnel(std::move(plugin))
    {
        tunnel.listenStageEvents([this](const QVariant& value) { events.append(value.toString()); });
    }
    Listener(const Listener&) = delete;
    // Initializes and starts, then waits for the helper's "connected" event.
    bool bringUp()
    {
        awaitTask(tunnel.initialize("zavo0", "VANT"));
        awaitTask(tunnel.start("a:1", config(), "x.WGExtension"));
        return spinUntil([&] { return events.endsWith(QStringLiteral("connected")); });
    }
    TunnelPlugin tunnel;
    QStringList events;
};

}  // namespace

class TunnelChannelTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    QString socketPath() const { return _dir.filePath(QStringLiteral("tunneld.sock")); }

    std::shared_ptr<TunnelHelperLink> link(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const
    {
        return std::make_shared<TunnelHelperLink>(socketPath(), timeout);
    }
    TunnelPlugin plugin(const std::shared_ptr<TunnelHelperLink>& link) const
    {
        return TunnelPlugin({std::make_shared<TunnelSocketControlChannel>(link),
                             std::make_shared<TunnelSocketStageChannel>(link)});
    }

private slots:
    // A protected tunnel that fails without the user's stop comes back by itself (it vanished,
    // was set down, its peer went silent past the reject time while traffic went out, or the
    // uplink changed: a burst of changes rebuilds it once): the helper
    // says `reconnect`, rebuilds it from the configuration it kept, and says `connected` at the
    // next handshake; its table stays all along. A stop while it waits to rebuild (a long
    // back-off) ends the wait, and the stop lifts the protection.
    void healsAProtectedTunnel_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("stopMeanwhile");
        QTest::newRow("vanished, rebuilt") << "vanish" << false;
        QTest::newRow("vanished, stopped while waiting to rebuild") << "vanish" << true;
        QTest::newRow("set down, rebuilt") << "down" << false;
        QTest::newRow("set down, stopped while waiting to rebuild") << "down" << true;
        QTest::newRow("peer silent past the reject time, rebuilt") << "silent" << false;
        QTest::newRow("burst of uplink changes, rebuilt once") << "uplink" << false;
    }
    void healsAProtectedTunnel()
    {
        QFETCH(QString, fault);
        QFETCH(bool, stopMeanwhile);
        auto options = fastOptions();
        options.healBackoff = {stopMeanwhile ? std::chrono::hours(1) : std::chrono::hours(0)};
        options.uplinkSettle = std::chrono::milliseconds(20);
        // Old handshakes count for nothing while the peer answers.
        options.staleHandshake = std::chrono::milliseconds(50);
        auto owned = std::make_unique<FaultyBackend>(stateDirOf(socketPath()), backendOptions());
        auto* backend = owned.get();
        Helper helper(socketPath(), std::move(owned), options);
        auto record = std::make_shared<TableRecord>();
        helper.daemon->setProtection(
            std::make_unique<Protection>(std::make_unique<RecordedFirewall>(record), stateDirOf(socketPath())));
        Listener client(plugin(link()));
        QVERIFY(client.bringUp());
        QVERIFY(record->present);
        QCOMPARE(record->replaced, 1);
        QCOMPARE(backend->ups, 1);
        client.events.clear();

        if (fault == QLatin1String("vanish"))
            backend->vanish();
        else if (fault == QLatin1String("down"))
            backend->setDown(QStringLiteral("zavo0"));
        else if (fault == QLatin1String("silent"))
            backend->answering = false;
        else
            backend->uplinkChanges(5);
        QVERIFY(spinUntil([&] { return client.events.contains(QStringLiteral("reconnect")); }));
        QVERIFY(record->present);
        if (stopMeanwhile) {
            awaitTask(client.tunnel.stop());
            QCOMPARE(awaitTask(client.tunnel.stage()).toString(), QStringLiteral("disconnected"));
            QVERIFY(!record->present);
            QVERIFY(!QFile::exists(QDir(stateDirOf(socketPath())).filePath(QStringLiteral("protection.json"))));
            QVERIFY(!client.events.contains(QStringLiteral("connected")));
            QCOMPARE(backend->ups, 1);
            return;
        }
        QVERIFY(spinUntil([&] { return client.events.endsWith(QStringLiteral("connected")); }));
        // Never a moment without it: the table was neither removed nor put in again.
        QCOMPARE(client.events, (QStringList{"reconnect", "connected"}));
        QCOMPARE(backend->ups, 2);
        QVERIFY(record->present);
        QCOMPARE(record->replaced, 1);
        QCOMPARE(awaitTask(client.tunnel.stage()).toString(), QStringLiteral("connected"));
        awaitTask(client.tunnel.stop());
        QVERIFY(!record->present);
    }

    // Without protection (nothing kept to rebuild from) a tunnel set down or an uplink change
    // starts no rebuild: the stage stays as it was and nothing is brought up again.
    void unprotectedTunnelIsNotRebuilt_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::newRow("set down") << "down";
        QTest::newRow("uplink changed") << "uplink";
    }
    void unprotectedTunnelIsNotRebuilt()
    {
        QFETCH(QString, fault);
        auto options = fastOptions();
        options.uplinkSettle = std::chrono::milliseconds(0);
        auto owned = std::make_unique<FaultyBackend>(stateDirOf(socketPath()), backendOptions());
        auto* backend = owned.get();
        Helper helper(socketPath(), std::move(owned), options);
        Listener client(plugin(link()));
        QVERIFY(client.bringUp());
        client.events.clear();
        if (fault == QLatin1String("down"))
            backend->setDown(QStringLiteral("zavo0"));
        else
            backend->uplinkChanges(1);
        // The (zero) settling time and a few looks at the peer go by.
        QVERIFY(!spinUntil([&] { return !client.events.isEmpty(); }, std::chrono::milliseconds(200)));
        QCOMPARE(backend->ups, 1);
        QCOMPARE(awaitTask(client.tunnel.stage()).toString(), QStringLiteral("connected"));
        awaitTask(client.tunnel.stop());
    }

    // Every case starts without a tunnel left by the one before.
    void init() { QDir(stateDirOf(socketPath())).removeRecursively(); }

    void fullCycleWithEvents()
    {
        Helper helper(socketPath(), backendOptions(std::chrono::milliseconds(20)));
        auto tunnel = plugin(link());
        QStringList events;
        tunnel.listenStageEvents([&](const QVariant& value) { events.append(value.toString()); });

        awaitTask(tunnel.initialize("zavo0", "VANT"));
        QCOMPARE(awaitTask(tunnel.stage()).toString(), QStringLiteral("disconnected"));
        awaitTask(tunnel.start("192.0.2.1:51820", config(), "app.vant.desktop.WGExtension"));
        // The first handshake comes a little later; the helper reports it by itself.
        QVERIFY(spinUntil([&] { return events.contains(QStringLiteral("connected")); }));
        QCOMPARE(awaitTask(tunnel.stage()).toString(), QStringLiteral("connected"));

        awaitTask(tunnel.stop());
        QCOMPARE(awaitTask(tunnel.stage()).toString(), QStringLiteral("disconnected"));
        QVERIFY(spinUntil([&] { return events.endsWith(QStringLiteral("disconnected")); }));
        QCOMPARE(events, (QStringList{"prepare", "connecting", "connected", "disconnecting", "disconnected"}));

        // After cancel no more events arrive.
        tunnel.cancelStageEvents();
        awaitTask(tunnel.start("192.0.2.1:51820", config(), "x.WGExtension"));
        awaitTask(tunnel.stop());
        QCOMPARE(events.size(), 5);
    }

    void startWhileUpReplacesTheTunnel()
    {
        Helper helper(socketPath());
        Listener client(plugin(link()));
        auto& tunnel = client.tunnel;
        auto& events = client.events;
        QVERIFY(client.bringUp());
        awaitTask(tunnel.start("a:1", config(), "x.WGExtension"));
        QVERIFY(spinUntil([&] { return events.size() == 7; }));
        QCOMPARE(events, (QStringList{"prepare", "connecting", "connected", "disconnecting", "prepare", "connecting",
                                      "connected"}));
        awaitTask(tunnel.stop());
    }

    void refusals_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QVariant>("arguments");
        QTest::addColumn<bool>("initializeFirst");
        QTest::addColumn<QString>("code");
        const QVariantMap names{{"localizedDescription", "zavo0"}, {"win32ServiceName", "zavo0"},
                                {"vpnName", "VANT"}, {"groupId", QVariant()}};
        const auto startWith = [](const QString& text) {
            return QVariant(QVariantMap{{"serverAddress", "a:1"}, {"wgQuickConfig", text},
                                        {"providerBundleIdentifier", "x.WGExtension"}});
        };
        QTest::newRow("stage before initialize") << "stage" << QVariant() << false << "not_initialized";
        QTest::newRow("start before initialize") << "start" << startWith(config()) << false << "not_initialized";
        {
            auto longName = names;
            longName.insert("localizedDescription", "zavo0zavo0zavo0z");
            QTest::newRow("interface name too long") << "initialize" << QVariant(longName) << false
                                                     << "invalid_arguments";
            auto badName = names;
            badName.insert("localizedDescription", "../x");
            QTest::newRow("interface name with slash") << "initialize" << QVariant(badName) << false
                                                       << "invalid_arguments";
            auto noDisplay = names;
            noDisplay.remove("vpnName");
            QTest::newRow("no display name") << "initialize" << QVariant(noDisplay) << false << "invalid_arguments";
        }
        {
            // Only the helper's own names: nothing else is ever touched.
            for (const auto* other : {"lo", "eth0", "wg0", "xzavo0"}) {
                auto foreign = names;
                foreign.insert("localizedDescription", QString::fromLatin1(other));
                QTest::newRow(qPrintable(QStringLiteral("interface %1").arg(QLatin1String(other))))
                    << "initialize" << QVariant(foreign) << false << "interface_not_allowed";
            }
        }
        QTest::newRow("initialize without arguments") << "initialize" << QVariant() << false << "invalid_arguments";
        QTest::newRow("configuration with PostUp") << "start" << startWith(config("PostUp = touch /tmp/x")) << true
                                                   << "hooks_refused";
        QTest::newRow("configuration with unknown key") << "start" << startWith(config("Table = 1234")) << true
                                                        << "invalid_config";
        QTest::newRow("configuration not a text")
            << "start" << QVariant(QVariantMap{{"serverAddress", "a:1"}, {"wgQuickConfig", QVariant()}}) << true
            << "invalid_arguments";
        QTest::newRow("no server address")
            << "start" << QVariant(QVariantMap{{"wgQuickConfig", config()}}) << true << "invalid_arguments";
        QTest::newRow("unknown method") << "reboot" << QVariant() << true << "unknown_method";
    }
    void refusals()
    {
        QFETCH(QString, method);
        QFETCH(QVariant, arguments);
        QFETCH(bool, initializeFirst);
        QFETCH(QString, code);
        Helper helper(socketPath());
        auto channel = link();
        if (initializeFirst)
            awaitTask(plugin(channel).initialize("zavo0", "VANT"));
        const auto error = platformFailure(channel->call(method, arguments));
        QCOMPARE(error.code(), code);
        QVERIFY(!error.message().isEmpty());
        QVERIFY(!error.message().contains(privateKey));
        // A refused start leaves no tunnel behind.
        if (initializeFirst)
            QCOMPARE(awaitTask(plugin(channel).stage()).toString(), QStringLiteral("disconnected"));
        // No refused request leaves the helper unusable for the next client.
        auto next = plugin(link());
        awaitTask(next.initialize("zavo0", "VANT"));
        QCOMPARE(awaitTask(next.stage()).toString(), QStringLiteral("disconnected"));
    }

    void helperNotRunningFailsAtOnceWithAUserText()
    {
        auto tunnel = plugin(link());
        tunnel.listenStageEvents([](const QVariant&) {});  // must not throw or hang either
        const auto error = platformFailure(tunnel.initialize("zavo0", "VANT"));
        QCOMPARE(error.code(), QStringLiteral("service_unavailable"));
        // It says how to start the service, not only that it is not running.
        const QString howToStart = QStringLiteral("Служба VANT не запущена. Запустите ее: sudo systemctl start "
                                                  "vant-tunneld (если службы нет, установите пакет vant заново).");
        QCOMPARE(error.message(), howToStart);
        QCOMPARE(error.description(), QStringLiteral("PlatformException(service_unavailable, %1)").arg(howToStart));
    }

    // The helper dies and comes back: calls fail meanwhile, then work again; the new helper
    // learns the names again without another initialize, and the listener learns the
    // tunnel's stage at once, without any call: still up (taken over) or gone meanwhile.
    void reconnectsAfterTheHelperRestarts_data()
    {
        QTest::addColumn<bool>("tunnelVanishesMeanwhile");
        QTest::addColumn<QString>("stageAfterRestart");
        QTest::newRow("tunnel still up") << false << "connected";
        QTest::newRow("tunnel gone meanwhile") << true << "disconnected";
    }
    void reconnectsAfterTheHelperRestarts()
    {
        QFETCH(bool, tunnelVanishesMeanwhile);
        QFETCH(QString, stageAfterRestart);
        auto channel = link();
        auto tunnel = plugin(channel);
        QStringList events;
        tunnel.listenStageEvents([&](const QVariant& value) { events.append(value.toString()); });
        {
            Helper helper(socketPath());
            awaitTask(tunnel.initialize("zavo0", "VANT"));
            awaitTask(tunnel.start("a:1", config(), "x.WGExtension"));
            QVERIFY(spinUntil([&] { return events.contains(QStringLiteral("connected")); }));
        }  // gone without taking the tunnel down, as after a crash
        const auto error = platformFailure(tunnel.stage());
        QCOMPARE(error.message(), tunnelwire::serviceNotRunningText());
        if (tunnelVanishesMeanwhile)
            QDir(stateDirOf(socketPath())).removeRecursively();

        events.clear();
        Helper restarted(socketPath());
        QVERIFY(spinUntil([&] { return events.contains(stageAfterRestart); }));
        QCOMPARE(awaitTask(tunnel.stage()).toString(), stageAfterRestart);
        awaitTask(tunnel.stop());
        QCOMPARE(awaitTask(tunnel.stage()).toString(), QStringLiteral("disconnected"));
        awaitTask(tunnel.start("a:1", config(), "x.WGExtension"));
        QVERIFY(spinUntil([&] { return events.endsWith(QStringLiteral("connected")); }));
        awaitTask(tunnel.stop());
    }

    // The helper notices by itself when its tunnel disappears, and tells its listeners.
    void tunnelVanishingOutsideIsPushed()
    {
        Helper helper(socketPath());
        Listener client(plugin(link()));
        auto& tunnel = client.tunnel;
        auto& events = client.events;
        QVERIFY(client.bringUp());
        helper.simulated->vanish();
        QVERIFY(spinUntil([&] { return events.endsWith(QStringLiteral("disconnected")); }));
        QCOMPARE(awaitTask(tunnel.stage()).toString(), QStringLiteral("disconnected"));
        // The next start works as usual.
        awaitTask(tunnel.start("a:1", config(), "x.WGExtension"));
        QVERIFY(spinUntil([&] { return events.endsWith(QStringLiteral("connected")); }));
        awaitTask(tunnel.stop());
    }

    // A tunnel whose peer stopped answering (handshake too old while traffic goes out) is not
    // reported as connected; a fresh handshake brings "connected" back.
    void staleHandshakeIsReportedAsReconnect()
    {
        auto options = fastOptions();
        options.staleHandshake = std::chrono::milliseconds(100);
        Helper helper(socketPath(), backendOptions(), options);
        Listener client(plugin(link()));
        auto& tunnel = client.tunnel;
        auto& events = client.events;
        awaitTask(tunnel.initialize("zavo0", "VANT"));
        awaitTask(tunnel.start("a:1", config(), "x.WGExtension"));
        QVERIFY(spinUntil([&] { return events.endsWith(QStringLiteral("reconnect")); }));
        QVERIFY(events.contains(QStringLiteral("connected")));
        QCOMPARE(awaitTask(tunnel.stage()).toString(), QStringLiteral("reconnect"));
        helper.simulated->handshakeNow();
        QVERIFY(spinUntil([&] { return events.endsWith(QStringLiteral("connected")); }));
        awaitTask(tunnel.stop());
    }

    // A tunnel whose first handshake never comes stays "connecting".
    void noHandshakeStaysConnecting()
    {
        Helper helper(socketPath(), backendOptions(std::nullopt));
        auto tunnel = plugin(link());
        awaitTask(tunnel.initialize("zavo0", "VANT"));
        awaitTask(tunnel.start("a:1", config(), "x.WGExtension"));
        QVERIFY(!spinUntil([&] { return helper.daemon->stage() != QLatin1String("connecting"); },
                           std::chrono::milliseconds(100)));
        QCOMPARE(awaitTask(tunnel.stage()).toString(), QStringLiteral("connecting"));
        awaitTask(tunnel.stop());
    }

    // A stop does not wait behind a start that hangs: it cancels it.
    void stopCancelsAStartInProgress()
    {
        Helper helper(socketPath(), backendOptions(std::chrono::milliseconds(0), std::chrono::seconds(60)));
        auto channel = link();
        auto tunnel = plugin(channel);
        awaitTask(tunnel.initialize("zavo0", "VANT"));
        auto starting = channel->call("start", QVariantMap{{"serverAddress", "a:1"}, {"wgQuickConfig", config()}});
        QVERIFY(spinUntil([&] { return helper.daemon->stage() == QLatin1String("prepare"); }));
        awaitTask(tunnel.stop(), std::chrono::seconds(5));
        const auto error = platformFailure(std::move(starting));
        QCOMPARE(error.code(), QStringLiteral("tunnel_failed"));
        QCOMPARE(error.message(), QStringLiteral("Запуск туннеля отменён"));
        QCOMPARE(awaitTask(tunnel.stage()).toString(), QStringLiteral("disconnected"));
    }

    // SIGTERM's path: the tunnel goes down before the helper ends; a start meanwhile is refused.
    void shutDownTakesTheTunnelDown()
    {
        Helper helper(socketPath());
        auto channel = link();
        auto tunnel = plugin(channel);
        awaitTask(tunnel.initialize("zavo0", "VANT"));
        awaitTask(tunnel.start("a:1", config(), "x.WGExtension"));
        bool done = false;
        helper.daemon->shutDown([&] { done = true; });
        QVERIFY(spinUntil([&] { return done; }));
        QCOMPARE(helper.daemon->stage(), QStringLiteral("disconnected"));
        QVERIFY(helper.simulated->leftovers().isEmpty());
        const auto refused = platformFailure(tunnel.start("a:1", config(), "x.WGExtension"));
        QCOMPARE(refused.code(), QStringLiteral("busy"));
    }

    // While someone listens, a helper that comes back is found without any call.
    void listeningResubscribesWhenTheSocketReappears()
    {
        auto channel = link();
        auto tunnel = plugin(channel);
        QStringList events;
        tunnel.listenStageEvents([&](const QVariant& value) { events.append(value.toString()); });
        Helper helper(socketPath());
        QVERIFY(spinUntil([&] { return channel->isConnected(); }));
        // A second client drives the tunnel; the first only listens.
        auto driver = plugin(link());
        awaitTask(driver.initialize("zavo0", "VANT"));
        awaitTask(driver.start("a:1", config(), "x.WGExtension"));
        QVERIFY(spinUntil([&] { return events.contains(QStringLiteral("connected")); }));
        awaitTask(driver.stop());
    }

    // The service manager removes the socket's folder when the helper stops and makes it anew
    // when it starts (and may do so for the folder above it): a listener finds the new helper
    // by itself and learns the stage it reads again. A helper away longer than the grace is
    // reported as "no_connection" (the tunnel is no longer known to be up); one back within
    // the grace is not.
    void findsTheHelperWhateverHappenedToItsFolder_data()
    {
        QTest::addColumn<int>("foldersRemoved");  // 0: kept; 1: the socket's; 2: and the one above
        QTest::addColumn<int>("graceMs");
        QTest::addColumn<bool>("reportedLost");
        QTest::addColumn<QString>("stageAfterRestart");
        QTest::newRow("folder kept, back within the grace") << 0 << 60000 << false << "connected";
        QTest::newRow("folder kept, away past the grace") << 0 << 20 << true << "connected";
        QTest::newRow("folder made anew") << 1 << 20 << true << "disconnected";
        QTest::newRow("folder made anew, back within the grace") << 1 << 60000 << false << "disconnected";
        QTest::newRow("folder and the one above made anew") << 2 << 20 << true << "disconnected";
    }
    void findsTheHelperWhateverHappenedToItsFolder()
    {
        QFETCH(int, foldersRemoved);
        QFETCH(int, graceMs);
        QFETCH(bool, reportedLost);
        QFETCH(QString, stageAfterRestart);
        const QString runtime = _dir.filePath(QStringLiteral("run"));
        const QString socket = runtime + QStringLiteral("/vant/tunneld.sock");
        const QString removed = foldersRemoved == 2 ? runtime : QFileInfo(socket).absolutePath();
        QDir(runtime).removeRecursively();
        auto channel = std::make_shared<TunnelHelperLink>(socket, std::chrono::seconds(20));
        channel->setLossGrace(std::chrono::milliseconds(graceMs));
        Listener client(plugin(channel));
        auto& tunnel = client.tunnel;
        auto& events = client.events;
        {
            Helper helper(socket);
            awaitTask(tunnel.initialize("zavo0", "VANT"));
            awaitTask(tunnel.start("a:1", config(), "x.WGExtension"));
            QVERIFY(spinUntil([&] { return events.endsWith(QStringLiteral("connected")); }));
        }  // gone without taking the tunnel down, as after a crash
        QVERIFY(spinUntil([&] { return !channel->isConnected(); }));
        if (foldersRemoved > 0)
            QVERIFY(QDir(removed).removeRecursively());
        if (reportedLost)
            QVERIFY(spinUntil([&] { return events.endsWith(QStringLiteral("no_connection")); }));
        events.clear();
        // Made anew the way the service manager does it: the folder first, then the socket.
        QVERIFY(QDir().mkpath(QFileInfo(socket).absolutePath()));
        test::processEvents();
        Helper restarted(socket);
        QVERIFY(spinUntil([&] { return channel->isConnected(); }, std::chrono::seconds(10)));
        QVERIFY(spinUntil([&] { return events.contains(stageAfterRestart); }));
        QVERIFY(!events.contains(QStringLiteral("no_connection")));
        // The restarted helper knows the names again and takes calls.
        QCOMPARE(awaitTask(tunnel.stage()).toString(), stageAfterRestart);
        awaitTask(tunnel.stop());
        QVERIFY(spinUntil([&] { return events.endsWith(QStringLiteral("disconnected")); }));
        tunnel.cancelStageEvents();
    }

    // A socket file that appears before its helper listens (made, then listened on a moment
    // later, with no further change in the folder) is tried again until it answers.
    void socketThatListensLateIsFound()
    {
        auto channel = link();
        Listener client(plugin(channel));
        auto& tunnel = client.tunnel;
        auto& events = client.events;
        {
            Helper helper(socketPath());
            awaitTask(tunnel.initialize("zavo0", "VANT"));
        }
        QVERIFY(spinUntil([&] { return !channel->isConnected(); }));
        QFile::remove(socketPath());
        test::processEvents();

        // The file is made (the channel sees it and is refused) and listened on only later.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QVERIFY(fd >= 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const auto path = QFile::encodeName(socketPath());
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // Time for the folder's change to reach the channel and its attempt to be refused.
        QTest::qWait(100);
        QVERIFY(!channel->isConnected());
        QCOMPARE(::listen(fd, 4), 0);
        QLocalServer late;
        QVERIFY(late.listen(qintptr(fd)));
        // Found by trying again, with nothing changing in the folder any more.
        QVERIFY(spinUntil([&] { return late.hasPendingConnections(); }, std::chrono::seconds(10)));
        auto* peer = late.nextPendingConnection();
        // It says what a restarted helper says to a client coming back.
        tunnelwire::LineSplitter lines;
        QStringList methods;
        QVERIFY(spinUntil([&] {
            lines.append(peer->readAll());
            while (auto line = lines.next()) {
                const auto parsed = tunnelwire::parseRequest(*line);
                methods.append(parsed.request.method);
                peer->write(tunnelwire::encodeResult(parsed.request.id, parsed.request.method == QLatin1String("stage")
                                                                           ? QJsonValue(QStringLiteral("connected"))
                                                                           : QJsonValue()));
            }
            return methods.contains(QStringLiteral("stage"));
        }));
        QCOMPARE(methods, (QStringList{"initialize", "listen", "stage"}));
        QVERIFY(spinUntil([&] { return events.endsWith(QStringLiteral("connected")); }));
        tunnel.cancelStageEvents();
    }

    void pendingCallFailsWhenTheHelperGoesAway()
    {
        // A server that accepts and reads but never answers, then closes.
        QLocalServer silent;
        QLocalServer::removeServer(socketPath());
        QVERIFY(silent.listen(socketPath()));
        auto channel = link();
        auto task = channel->call("stage", {});
        QVERIFY(silent.waitForNewConnection(5000));
        auto* peer = silent.nextPendingConnection();
        QVERIFY(spinUntil([&] { return peer->bytesAvailable() > 0; }));
        peer->disconnectFromServer();
        const auto error = platformFailure(std::move(task));
        QCOMPARE(error.code(), QStringLiteral("service_unavailable"));
        QCOMPARE(error.message(), tunnelwire::serviceNotRunningText());
    }

    void hungHelperTimesOut()
    {
        QLocalServer silent;
        QLocalServer::removeServer(socketPath());
        QVERIFY(silent.listen(socketPath()));
        auto channel = link(std::chrono::milliseconds(50));
        const auto error = platformFailure(channel->call("stage", {}));
        QCOMPARE(error.code(), QStringLiteral("timeout"));
        QCOMPARE(error.message(), QStringLiteral("Служба VANT не отвечает"));
    }

    // Every request gets a reply, also bad ones, and the connection stays usable.
    void answersBadInput()
    {
        Helper helper(socketPath());
        QLocalSocket raw;
        raw.connectToServer(socketPath());
        QVERIFY(raw.waitForConnected(5000));
        raw.write("garbage\n{\"v\":2,\"id\":8,\"method\":\"stage\"}\n{\"v\":1,\"id\":9,\"method\":\"listen\"}\n");
        QList<QByteArray> replies;
        QVERIFY(spinUntil([&] {
            while (raw.canReadLine())
                replies.append(raw.readLine().trimmed());
            return replies.size() >= 3;
        }));
        const auto first = tunnelwire::parseIncoming(replies[0]);
        QVERIFY(first && first->error && first->id.isNull());
        QCOMPARE(first->error->code, QStringLiteral("bad_request"));
        const auto second = tunnelwire::parseIncoming(replies[1]);
        QVERIFY(second && second->error);
        QCOMPARE(second->id.toInteger(), 8);
        QCOMPARE(second->error->code, QStringLiteral("unsupported_version"));
        const auto third = tunnelwire::parseIncoming(replies[2]);
        QVERIFY(third && !third->error);
        QCOMPARE(third->id.toInteger(), 9);
    }

    // A client that runs a tunnel under another of the helper's names does not lock the
    // others out: they see it and can stop or replace it.
    void anotherNameDoesNotLockOthersOut()
    {
        Helper helper(socketPath());
        auto first = plugin(link());
        awaitTask(first.initialize("zavo1", "VANT"));
        awaitTask(first.start("a:1", config(), "x.WGExtension"));
        QVERIFY(spinUntil([&] { return helper.daemon->stage() == QLatin1String("connected"); }));

        auto second = plugin(link());
        awaitTask(second.initialize("zavo0", "VANT"));
        QCOMPARE(awaitTask(second.stage()).toString(), QStringLiteral("connected"));
        awaitTask(second.start("a:1", config(), "x.WGExtension"));
        QCOMPARE(helper.simulated->leftovers(), QStringList{"zavo0"});
        awaitTask(second.stop());
        QCOMPARE(awaitTask(second.stage()).toString(), QStringLiteral("disconnected"));
        QVERIFY(helper.simulated->leftovers().isEmpty());
    }

    // A peer that closes its write side after its requests still gets every reply.
    void halfCloseGetsItsReplies_data()
    {
        QTest::addColumn<QByteArray>("requests");
        QTest::addColumn<QList<int>>("ids");
        QTest::newRow("stage") << initializeRequest(1) + request(2, "stage") << QList<int>{1, 2};
        QTest::newRow("last line without line feed") << initializeRequest(1) + request(2, "stage").chopped(1)
                                                     << QList<int>{1, 2};
        QTest::newRow("start and stop, answered later")
            << initializeRequest(1)
                   + tunnelwire::encodeRequest(2, "start", QJsonObject{{"serverAddress", "a:1"}, {"wgQuickConfig", config()}})
                   + request(3, "stop")
            << QList<int>{1, 2, 3};
    }
    void halfCloseGetsItsReplies()
    {
        QFETCH(QByteArray, requests);
        QFETCH(QList<int>, ids);
        Helper helper(socketPath());
        RawPeer peer(socketPath());
        QVERIFY(peer.send(requests));
        QCOMPARE(::shutdown(peer.fd, SHUT_WR), 0);
        const auto replies = peer.receive().split('\n');
        QList<int> answered;
        for (const auto& line : replies) {
            const auto reply = tunnelwire::parseIncoming(line);
            if (reply && !reply->isEvent) {
                QVERIFY2(!reply->error, qPrintable(reply->error ? reply->error->message : QString()));
                answered.append(int(reply->id.toInteger()));
            }
        }
        std::sort(answered.begin(), answered.end());
        QCOMPARE(answered, ids);
    }

    // Connection caps: root is never turned away; a user at its own cap makes room by its own
    // oldest idle connection (one that listens goes last); at the overall cap a user holding
    // more than the newcomer gives up its oldest idle one; otherwise the newcomer is refused.
    // Whoever is turned away reads the protocol's `busy` answer, then the end (never a reset),
    // even when it sent a request first.
    void capsConnections_data()
    {
        QTest::addColumn<int>("overall");
        QTest::addColumn<int>("perUser");
        QTest::addColumn<QList<int>>("holders");  // users holding connections, oldest first; -1: a member that listens
        QTest::addColumn<int>("newcomer");        // its user
        QTest::addColumn<bool>("served");
        QTest::addColumn<int>("turnedAway");  // which holder goes, -1: none
        const int member = 65534, other = 65533, listeningMember = -1;
        QTest::newRow("a member at its cap: its oldest idle one goes")
            << 10 << 2 << QList<int>{member, member} << member << true << 0;
        QTest::newRow("a member at its cap: a listener goes last")
            << 10 << 2 << QList<int>{listeningMember, member} << member << true << 1;
        QTest::newRow("overall cap: the larger holder's oldest idle one goes")
            << 3 << 10 << QList<int>{other, member, member} << other << true << 1;
        QTest::newRow("overall cap, nobody holds more: refused")
            << 2 << 10 << QList<int>{member, other} << member << false << -1;
        QTest::newRow("overall cap: root makes room by a member's idle one")
            << 2 << 10 << QList<int>{member, member} << 0 << true << 0;
        QTest::newRow("overall cap held by root: root still comes in")
            << 2 << 2 << QList<int>{0, 0} << 0 << true << -1;
        QTest::newRow("root beyond the per-user cap") << 10 << 2 << QList<int>{0, 0} << 0 << true << -1;
    }
    void capsConnections()
    {
        if (::geteuid() != 0)
            QFAIL("needs root to connect as other users");
        QFETCH(int, overall);
        QFETCH(int, perUser);
        QFETCH(QList<int>, holders);
        QFETCH(int, newcomer);
        QFETCH(bool, served);
        QFETCH(int, turnedAway);
        auto options = fastOptions();
        options.maxConnections = overall;
        options.maxConnectionsPerUser = perUser;
        // Members are in "users", which may drive this helper.
        const auto* users = ::getgrnam("users");
        QVERIFY(users);
        const gid_t usersGroup = users->gr_gid;
        QVERIFY(::chmod(QFile::encodeName(_dir.path()).constData(), 0755) == 0);
        Helper helper(socketPath(), std::make_unique<SimulatedBackend>(stateDirOf(socketPath()), backendOptions()), options,
                      QStringLiteral("users"));
        const auto connectAs = [&](int user) {
            const bool other = user != 0;
            if (other) {
                ::setegid(usersGroup);
                ::seteuid(uid_t(user));
            }
            auto peer = std::make_unique<RawPeer>(socketPath());
            if (other) {
                ::seteuid(0);
                ::setegid(0);
            }
            return peer;
        };
        const auto answered = [](const RawPeer& peer) {
            return peer.receive([](const QByteArray& bytes) { return bytes.contains('\n'); });
        };
        std::vector<std::unique_ptr<RawPeer>> held;
        for (const int holder : holders) {
            held.push_back(connectAs(holder < 0 ? 65534 : holder));
            QVERIFY(held.back()->fd >= 0);
            // Each one is in before the next comes, and only a listener ever spoke.
            if (holder < 0) {
                QVERIFY(held.back()->send(request(1, "listen")));
                QVERIFY(answered(*held.back()).contains("\"result\""));
            } else {
                QVERIFY(!held.back()->closedByHelper(std::chrono::milliseconds(50)));
            }
        }
        auto newest = connectAs(newcomer);
        QVERIFY(newest->fd >= 0);
        // The request goes out before the helper decides: a refusal must still be read.
        QVERIFY(newest->send(initializeRequest(1)));
        const auto reply = answered(*newest);
        if (served) {
            QVERIFY2(reply.contains("\"result\""), reply.constData());
        } else {
            QVERIFY2(reply.contains("\"busy\""), reply.constData());
            QVERIFY(newest->closedByHelper());
            QCOMPARE(newest->endError, 0);
        }
        for (int i = 0; i < int(held.size()); ++i) {
            if (i == turnedAway) {
                const auto refusal = held[size_t(i)]->receive();
                QVERIFY2(refusal.contains("\"busy\""), refusal.constData());
                QCOMPARE(held[size_t(i)]->endError, 0);
            } else {
                QVERIFY2(!held[size_t(i)]->closedByHelper(std::chrono::milliseconds(50)), qPrintable(QString::number(i)));
            }
        }
        if (served)
            return;
        // A place that frees up is taken again.
        held.front().reset();
        QVERIFY(spinUntil([&] {
            auto again = connectAs(newcomer);
            again->send(request(2, "listen"));
            return answered(*again).contains("\"result\"");
        }));
    }

    // Connections that never finish a request, or idle without listening, are dropped; a
    // listener stays.
    void dropsHalfDoneAndIdleConnections_data()
    {
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<bool>("dropped");
        QTest::newRow("nothing sent") << QByteArray() << true;
        QTest::newRow("half a request") << QByteArray("{\"v\":1,\"id\":1,") << true;
        QTest::newRow("a request, then idle") << request(1, "listen") + request(2, "cancel") << true;
        QTest::newRow("listening") << request(1, "listen") << false;
    }
    void dropsHalfDoneAndIdleConnections()
    {
        QFETCH(QByteArray, sent);
        QFETCH(bool, dropped);
        auto options = fastOptions();
        options.halfDoneTimeout = std::chrono::milliseconds(50);
        options.idleTimeout = std::chrono::milliseconds(100);
        Helper helper(socketPath(), backendOptions(), options);
        RawPeer peer(socketPath());
        QVERIFY(sent.isEmpty() || peer.send(sent));
        QCOMPARE(peer.closedByHelper(std::chrono::milliseconds(dropped ? 5000 : 400)), dropped);
    }

    // A peer that sends requests and never reads its replies is dropped once a bounded amount
    // waits for it; others are served meanwhile and afterwards.
    void dropsPeersThatDoNotRead()
    {
        auto options = fastOptions();
        options.maxPendingOutput = 16 * 1024;
        Helper helper(socketPath(), backendOptions(), options);
        RawPeer greedy(socketPath());
        QVERIFY(greedy.send(initializeRequest(1)));
        QByteArray burst;
        for (int i = 0; i < 1000; ++i)
            burst += request(i + 2, "stage");
        qint64 sentBytes = 0;
        bool dropped = false;
        while (!dropped && sentBytes < 64 * 1024 * 1024) {
            const auto count = ::send(greedy.fd, burst.constData(), size_t(burst.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (count > 0)
                sentBytes += count;
            else if (errno != EAGAIN && errno != EWOULDBLOCK)
                dropped = true;
            QCoreApplication::processEvents();
        }
        QVERIFY2(dropped, "the helper kept a peer that never reads");
        auto other = plugin(link());
        awaitTask(other.initialize("zavo0", "VANT"));
        QCOMPARE(awaitTask(other.stage()).toString(), QStringLiteral("disconnected"));
    }

    // With no descriptor left the helper keeps its socket: waiting peers are shed, and once
    // descriptors are free again everything works as before.
    void keepsListeningWhenDescriptorsRunOut()
    {
        auto options = fastOptions();
        options.maxConnections = 10000;
        options.maxConnectionsPerUser = 10000;
        // No handshake: the helper looks for one as soon as the tunnel is up, and the stage
        // asked for below is then "connecting" whatever the timing.
        Helper helper(socketPath(), backendOptions(std::nullopt), options);
        QSignalSpy lost(helper.daemon.get(), &TunnelDaemon::socketLost);
        rlimit saved{};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        rlimit lowered = saved;
        lowered.rlim_cur = 128;
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        std::vector<std::unique_ptr<RawPeer>> flood;
        for (int i = 0; i < 400; ++i) {
            auto peer = std::make_unique<RawPeer>(socketPath());
            if (peer->fd < 0) {
                // Out of descriptors here: let the helper meet the same wall.
                for (int round = 0; round < 20; ++round)
                    QCoreApplication::processEvents();
                continue;
            }
            flood.push_back(std::move(peer));
        }
        for (int round = 0; round < 50; ++round)
            QCoreApplication::processEvents();
        // A peer shed for want of descriptors reads the protocol's `busy` answer, then the end.
        const auto shed = std::count_if(flood.begin(), flood.end(), [](const auto& peer) {
            const auto answer = peer->receive({}, std::chrono::milliseconds(0));
            return answer.contains("\"busy\"") && peer->closedByHelper(std::chrono::milliseconds(0));
        });
        flood.clear();
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &saved), 0);
        QVERIFY2(shed > 0, "no connection met the descriptor limit");
        QVERIFY(lost.isEmpty());
        QVERIFY(QFileInfo::exists(socketPath()));
        auto tunnel = plugin(link());
        awaitTask(tunnel.initialize("zavo0", "VANT"));
        awaitTask(tunnel.start("a:1", config(), "x.WGExtension"));
        QCOMPARE(awaitTask(tunnel.stage()).toString(), QStringLiteral("connecting"));
        awaitTask(tunnel.stop());
    }

    // A helper whose socket file is removed can no longer be reached: it says so (and ends).
    void tellsWhenItsSocketIsLost()
    {
        Helper helper(socketPath());
        QSignalSpy lost(helper.daemon.get(), &TunnelDaemon::socketLost);
        QVERIFY(QFile::remove(socketPath()));
        QVERIFY(spinUntil([&] { return !lost.isEmpty(); }));
    }

    // When the system cannot be asked, the stage is unknown, never "disconnected", and a stop
    // does not claim success.
    void unknownStateIsNeverDown()
    {
        Helper helper(socketPath(), std::make_unique<FlakyBackend>(stateDirOf(socketPath()), backendOptions()));
        auto* flaky = static_cast<FlakyBackend*>(helper.simulated);
        auto tunnel = plugin(link());
        awaitTask(tunnel.initialize("zavo0", "VANT"));
        awaitTask(tunnel.start("a:1", config(), "x.WGExtension"));
        QVERIFY(spinUntil([&] { return helper.daemon->stage() == QLatin1String("connected"); }));
        flaky->failing = true;
        // The kept state needs no look at the system.
        QCOMPARE(awaitTask(tunnel.stage()).toString(), QStringLiteral("connected"));
        const auto stopFailure = platformFailure(tunnel.stop());
        QCOMPARE(stopFailure.code(), QStringLiteral("tunnel_failed"));
        const auto stageFailure = platformFailure(tunnel.stage());
        QCOMPARE(stageFailure.code(), QStringLiteral("tunnel_failed"));
        QVERIFY(!flaky->leftovers().isEmpty());
        flaky->failing = false;
        QCOMPARE(awaitTask(tunnel.stage()).toString(), QStringLiteral("connected"));
        awaitTask(tunnel.stop());
        QCOMPARE(awaitTask(tunnel.stage()).toString(), QStringLiteral("disconnected"));
    }

    // A user whom the socket refuses learns how to get access, not that the service is down.
    void refusedUserIsToldHowToGetAccess()
    {
        if (::geteuid() != 0)
            QSKIP("needs root to act as another user");
        Helper helper(socketPath());  // socket for its own user only
        QCOMPARE(::seteuid(65534), 0);
        const auto error = platformFailure(link()->call("stage", {}));
        QCOMPARE(::seteuid(0), 0);
        QCOMPARE(error.code(), QStringLiteral("unauthorized"));
        QCOMPARE(error.message(), QStringLiteral("Нет доступа к службе VANT. Добавьте пользователя в группу vant "
                                                 "(sudo adduser $USER vant) и войдите в систему заново."));
    }

    void socketOverride()
    {
        qputenv("VANT_TUNNELD_SOCKET", "/tmp/elsewhere.sock");
        QCOMPARE(tunnelHelperServerName(), QStringLiteral("/tmp/elsewhere.sock"));
        qunsetenv("VANT_TUNNELD_SOCKET");
        QCOMPARE(tunnelHelperServerName(), QStringLiteral("/run/vant/tunneld.sock"));
    }
};

QTEST_GUILESS_MAIN(TunnelChannelTest)
#include "tunnel_channel_test.moc"
