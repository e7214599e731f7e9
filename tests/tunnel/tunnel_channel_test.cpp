// The client's channels against a helper running in this process with the simulated
// backend: the four calls, stage events, refusals, and what happens when the helper is
// missing, goes away, hangs or comes back.

#include "backend_simulated.h"
#include "platform/tunnel_protocol.h"
#include "platform/tunnel_socket_channel.h"
#include "services/tunnel_plugin.h"
#include "support/await.h"
#include "tunnel_daemon.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QtTest>

using namespace vant;
using namespace vant::tunneld;
using vant::test::awaitTask;
using vant::test::spinUntil;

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

// A helper in this process, listening in a temporary directory.
struct Helper {
    explicit Helper(const QString& socketPath, std::chrono::milliseconds handshakeAfter = {})
    {
        TunnelDaemon::Options options;
        options.handshakeWatchInterval = std::chrono::milliseconds(5);
        daemon = std::make_unique<TunnelDaemon>(std::make_unique<SimulatedBackend>(handshakeAfter),
                                                PeerAuthorizer(QString()), options);
        if (auto failure = daemon->listen(socketPath))
            qFatal("%s", qPrintable(*failure));
    }
    std::unique_ptr<TunnelDaemon> daemon;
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
    void fullCycleWithEvents()
    {
        Helper helper(socketPath(), std::chrono::milliseconds(20));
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
        auto tunnel = plugin(link());
        QStringList events;
        tunnel.listenStageEvents([&](const QVariant& value) { events.append(value.toString()); });
        awaitTask(tunnel.initialize("zavo0", "VANT"));
        awaitTask(tunnel.start("a:1", config(), "x.WGExtension"));
        awaitTask(tunnel.start("a:1", config(), "x.WGExtension"));
        QCOMPARE(events, (QStringList{"prepare", "connected", "disconnecting", "prepare", "connected"}));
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
    }

    void helperNotRunningFailsAtOnceWithAUserText()
    {
        auto tunnel = plugin(link());
        tunnel.listenStageEvents([](const QVariant&) {});  // must not throw or hang either
        const auto error = platformFailure(tunnel.initialize("zavo0", "VANT"));
        QCOMPARE(error.code(), QStringLiteral("service_unavailable"));
        QCOMPARE(error.message(), QStringLiteral("Служба VANT не запущена"));
        QCOMPARE(error.description(), QStringLiteral("PlatformException(service_unavailable, Служба VANT не запущена)"));
    }

    // The helper goes away and comes back: calls fail meanwhile, then work again; the new
    // helper learns the names again without another initialize, and events flow again.
    void reconnectsAfterTheHelperRestarts()
    {
        auto channel = link();
        auto tunnel = plugin(channel);
        QStringList events;
        tunnel.listenStageEvents([&](const QVariant& value) { events.append(value.toString()); });
        {
            Helper helper(socketPath());
            awaitTask(tunnel.initialize("zavo0", "VANT"));
            awaitTask(tunnel.start("a:1", config(), "x.WGExtension"));
            QVERIFY(spinUntil([&] { return events.contains(QStringLiteral("connected")); }));
        }
        const auto error = platformFailure(tunnel.stage());
        QCOMPARE(error.message(), QStringLiteral("Служба VANT не запущена"));

        events.clear();
        Helper restarted(socketPath());
        QCOMPARE(awaitTask(tunnel.stage()).toString(), QStringLiteral("disconnected"));
        awaitTask(tunnel.start("a:1", config(), "x.WGExtension"));
        QVERIFY(spinUntil([&] { return events.contains(QStringLiteral("connected")); }));
        awaitTask(tunnel.stop());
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
        QCOMPARE(error.message(), QStringLiteral("Служба VANT не запущена"));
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
