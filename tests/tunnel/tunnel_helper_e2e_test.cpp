// The helper alone against real WireGuard, inside network namespaces this test creates (the
// helper runs in one of them; this test reaches it through its socket file): interfaces it
// must refuse or leave alone, the stage events it pushes without being asked, SIGTERM and a
// crash, and what happens when descriptors run short. Needs root and /dev/net/tun.

#include "netns_lab.h"
#include "platform/tunnel_socket_channel.h"
#include "raw_peer.h"
#include "services/tunnel_plugin.h"

#include <QDir>
#include <QFileInfo>
#include <QtTest>

#include <csignal>

using namespace vant;
using namespace vant::test;

namespace {

const LabNames labNames{QStringLiteral("vanthlp-srv"), QStringLiteral("vanthlp-cli"), QStringLiteral("vanthlpsrv"),
                        QStringLiteral("zavoth1"), QStringLiteral("vanthlp"), 41};

// The failure a task ended with, as the platform error the client sees.
template <typename T>
std::optional<PlatformException> failureOf(QCoro::Task<T> task)
{
    try {
        awaitTask(std::move(task), std::chrono::seconds(40));
    } catch (const PlatformException& error) {
        return error;
    }
    return std::nullopt;
}

// "<index> <kind>" of an interface in the lab's client namespace, empty when there is none.
QString identity(const QString& ns, const QString& interfaceName)
{
    const auto shown = run("ip", {"-d", "-o", "-n", ns, "link", "show", "dev", interfaceName});
    if (shown.exitCode != 0)
        return {};
    const auto text = QString::fromLatin1(shown.out);
    const auto index = text.section(QLatin1Char(':'), 0, 0).trimmed();
    for (const auto* kind : {"veth", "bridge", "wireguard", "tun"}) {
        if (text.contains(QStringLiteral(" %1 ").arg(QLatin1String(kind))))
            return index + QLatin1Char(' ') + QLatin1String(kind);
    }
    return index;
}

}  // namespace

static NetnsLab* liveLab = nullptr;

[[noreturn]] static void cleanUpAndAbort()
{
    if (auto* lab = std::exchange(liveLab, nullptr))
        lab->down();
    std::abort();
}

class TunnelHelperE2eTest : public QObject {
    Q_OBJECT

    std::unique_ptr<NetnsLab> _lab;

    std::shared_ptr<TunnelHelperLink> link() const
    {
        return std::make_shared<TunnelHelperLink>(_lab->socketPath(), std::chrono::seconds(30));
    }
    static TunnelPlugin plugin(const std::shared_ptr<TunnelHelperLink>& link)
    {
        return TunnelPlugin({std::make_shared<TunnelSocketControlChannel>(link),
                             std::make_shared<TunnelSocketStageChannel>(link)});
    }
    QString tunnelName() const { return _lab->names().clientInterface; }
    QStringList stateFiles() const { return QDir(_lab->stateDir()).entryList(QDir::Files); }
    // The helper's firewall table is in the client namespace.
    bool protectionTable() const
    {
        return ok("ip", {"netns", "exec", _lab->names().clientNs, "nft", "list", "table", "inet", "vant"});
    }

    // Initializes and starts the real tunnel; waits for the helper's "connected" event.
    bool bringUp(TunnelPlugin& tunnel, const QStringList& events)
    {
        awaitTask(tunnel.initialize(tunnelName(), "VANT"));
        awaitTask(tunnel.start(_lab->serverVethAddress() + ":51820", _lab->clientConfig(), "x.WGExtension"),
                  std::chrono::seconds(40));
        return spinUntil([&] { return events.contains(QStringLiteral("connected")); }, std::chrono::seconds(40));
    }

private slots:
    void initTestCase()
    {
        if (const auto why = whyNotHere(); !why.isEmpty())
            QSKIP(qPrintable(QStringLiteral("helper end-to-end test skipped: ") + why));
        _lab = std::make_unique<NetnsLab>(labNames);
        QVERIFY2(_lab->lockFailure().isEmpty(), qPrintable(_lab->lockFailure()));
        liveLab = _lab.get();
        std::set_terminate(cleanUpAndAbort);
        if (const auto why = _lab->up(); !why.isEmpty()) {
            liveLab = nullptr;
            _lab.reset();
            QSKIP(qPrintable(QStringLiteral("helper end-to-end test skipped: ") + why));
        }
        QCOMPARE(_lab->startHelper(), QString());
    }

    void cleanupTestCase()
    {
        liveLab = nullptr;
        _lab.reset();
    }

    void init()
    {
        if (!_lab->helperRunning())
            QCOMPARE(_lab->startHelper(), QString());
    }

    // Interfaces that are not the helper's own, under other names or under its prefix, are
    // refused and stay exactly as they were; the helper's own name still works afterwards.
    void foreignInterfacesStayUntouched_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("expected");  // an error code, or the stage answered
        QTest::newRow("lo, initialize") << "lo" << QString() << "initialize" << "interface_not_allowed";
        QTest::newRow("other veth, initialize") << "vthveth0" << "veth" << "initialize" << "interface_not_allowed";
        QTest::newRow("other bridge, initialize") << "vthbr0" << "bridge" << "initialize" << "interface_not_allowed";
        // A tun device is what wireguard-go's interfaces look like.
        for (const auto* kind : {"tun", "veth", "bridge"}) {
            const auto name = QStringLiteral("zavoth%1").arg(QLatin1Char(kind[0]));
            const auto row = [&](const char* method) {
                return QStringLiteral("%1 under the prefix, %2").arg(QLatin1String(kind), QLatin1String(method)).toLatin1();
            };
            QTest::newRow(row("stage").constData()) << name << kind << "stage" << "disconnected";
            QTest::newRow(row("start").constData()) << name << kind << "start" << "interface_in_use";
            QTest::newRow(row("stop").constData()) << name << kind << "stop" << "interface_in_use";
        }
    }
    void foreignInterfacesStayUntouched()
    {
        QFETCH(QString, name);
        QFETCH(QString, kind);
        QFETCH(QString, method);
        QFETCH(QString, expected);
        const auto& ns = _lab->names().clientNs;
        if (kind == QLatin1String("tun"))
            QVERIFY(ok("ip", {"netns", "exec", ns, "ip", "tuntap", "add", "dev", name, "mode", "tun"}));
        else if (kind == QLatin1String("veth"))
            QVERIFY(ok("ip", {"-n", ns, "link", "add", name, "type", "veth", "peer", "name", name + "p"}));
        else if (!kind.isEmpty())
            QVERIFY(ok("ip", {"-n", ns, "link", "add", name, "type", kind}));
        const auto before = identity(ns, name);
        QVERIFY(!before.isEmpty());

        auto channel = link();
        auto tunnel = plugin(channel);
        std::optional<PlatformException> failure;
        QVariant answer;
        if (method == QLatin1String("initialize")) {
            failure = failureOf(tunnel.initialize(name, "VANT"));
        } else {
            awaitTask(tunnel.initialize(name, "VANT"));
            if (method == QLatin1String("stage"))
                answer = awaitTask(tunnel.stage());
            else if (method == QLatin1String("start"))
                failure = failureOf(tunnel.start("a:1", _lab->clientConfig(), "x.WGExtension"));
            else
                failure = failureOf(tunnel.stop());
        }
        if (failure)
            QCOMPARE(failure->code(), expected);
        else
            QCOMPARE(answer.toString(), expected);
        QCOMPARE(identity(ns, name), before);
        QVERIFY(stateFiles().isEmpty());
        if (!kind.isEmpty())
            QVERIFY(ok("ip", {"-n", ns, "link", "del", name}));

        // Nobody is locked out: the helper's own name works at once.
        auto next = plugin(link());
        awaitTask(next.initialize(tunnelName(), "VANT"));
        QCOMPARE(awaitTask(next.stage()).toString(), QStringLiteral("disconnected"));
    }

    // The first handshake, and a tunnel that goes away outside any request, reach the
    // listeners by themselves; what the tunnel left is cleaned up.
    void pushesStageChangesWithoutBeingAsked_data()
    {
        QTest::addColumn<QString>("outside");
        QTest::newRow("interface deleted") << "delete";
        QTest::newRow("tunnel process killed") << "kill";
    }
    void pushesStageChangesWithoutBeingAsked()
    {
        QFETCH(QString, outside);
        auto tunnel = plugin(link());
        QStringList events;
        tunnel.listenStageEvents([&](const QVariant& value) { events.append(value.toString()); });
        QVERIFY(bringUp(tunnel, events));
        QCOMPARE(events.first(), QStringLiteral("prepare"));
        if (outside == QLatin1String("delete")) {
            QVERIFY(ok("ip", {"-n", _lab->names().clientNs, "link", "del", tunnelName()}));
        } else {
            const auto pid = wireguardGoFor(tunnelName());
            QVERIFY(pid);
            QCOMPARE(::kill(pid_t(*pid), SIGKILL), 0);
        }
        QVERIFY(spinUntil([&] { return events.endsWith(QStringLiteral("disconnected")); }, std::chrono::seconds(10)));
        // What the tunnel left goes; its protection holds until the user's stop.
        const QStringList intentOnly{QStringLiteral("protection.json")};
        QVERIFY(spinUntil([&] { return stateFiles() == intentOnly; }, std::chrono::seconds(10)));
        QVERIFY(protectionTable());
        QCOMPARE(awaitTask(tunnel.stage()).toString(), QStringLiteral("disconnected"));
        awaitTask(tunnel.stop());
        QVERIFY(stateFiles().isEmpty());
        QVERIFY(!protectionTable());
    }

    // A start that hangs (an endpoint name that never resolves here) is cancelled by a stop:
    // the stop does not wait for it, and nothing it started is left running or configured.
    void stopCancelsAHangingStart()
    {
        auto channel = link();
        auto tunnel = plugin(channel);
        awaitTask(tunnel.initialize(tunnelName(), "VANT"));
        auto config = _lab->clientConfig();
        config.replace(_lab->serverVethAddress() + ":51820", QStringLiteral("unresolvable.invalid:51820"));
        auto starting = channel->call("start", QVariantMap{{"serverAddress", "unresolvable.invalid:51820"},
                                                           {"wgQuickConfig", config}});
        // Let wg-quick get as far as it gets.
        spinUntil([] { return false; }, std::chrono::milliseconds(1500));
        awaitTask(tunnel.stop(), std::chrono::seconds(25));
        const auto failure = failureOf(std::move(starting));
        QVERIFY(failure);
        QCOMPARE(failure->message(), QStringLiteral("Запуск туннеля отменён"));
        QCOMPARE(awaitTask(tunnel.stage()).toString(), QStringLiteral("disconnected"));
        QVERIFY(!_lab->clientInterfaceExists());
        QVERIFY(stateFiles().isEmpty());
        // Only the helper itself is left in its namespace.
        QVERIFY(spinUntil(
            [&] {
                const auto pids = run("ip", {"netns", "pids", _lab->names().clientNs}).out.trimmed();
                return pids == QByteArray::number(_lab->helperPid());
            },
            std::chrono::seconds(5)));
    }

    // A helper that is told to stop takes its tunnel down; one that crashed finds its tunnel
    // at the next start and can stop it.
    void stopAndCrash()
    {
        {
            auto tunnel = plugin(link());
            QStringList events;
            tunnel.listenStageEvents([&](const QVariant& value) { events.append(value.toString()); });
            QVERIFY(bringUp(tunnel, events));
        }
        QCOMPARE(_lab->stopHelper(), 0);
        QVERIFY(!_lab->clientInterfaceExists());
        // A stopping helper leaves the protection (and its intent) to the next one.
        QCOMPARE(stateFiles(), QStringList{QStringLiteral("protection.json")});
        QVERIFY(protectionTable());

        QCOMPARE(_lab->startHelper(), QString());
        {
            auto tunnel = plugin(link());
            QStringList events;
            tunnel.listenStageEvents([&](const QVariant& value) { events.append(value.toString()); });
            QVERIFY(bringUp(tunnel, events));
        }
        _lab->killHelper();
        QVERIFY(_lab->clientInterfaceExists());
        QCOMPARE(_lab->startHelper(), QString());
        auto tunnel = plugin(link());
        awaitTask(tunnel.initialize(tunnelName(), "VANT"));
        QVERIFY(spinUntil([&] { return awaitTask(tunnel.stage()).toString() == QLatin1String("connected"); },
                          std::chrono::seconds(10)));
        awaitTask(tunnel.stop(), std::chrono::seconds(40));
        QVERIFY(!_lab->clientInterfaceExists());
        QVERIFY(stateFiles().isEmpty());
    }

    // With `ulimit -n` lowered, a flood of connections neither deafens the helper nor costs
    // it its socket; a flood of "stage" requests never makes an up tunnel look down; a peer
    // that never reads costs a bounded amount of memory.
    void underALowDescriptorLimit()
    {
        QCOMPARE(_lab->startHelper(64), QString());
        auto tunnel = plugin(link());
        QStringList events;
        tunnel.listenStageEvents([&](const QVariant& value) { events.append(value.toString()); });
        QVERIFY(bringUp(tunnel, events));

        {
            std::vector<std::unique_ptr<RawPeer>> flood;
            for (int i = 0; i < 400; ++i)
                flood.push_back(std::make_unique<RawPeer>(_lab->socketPath()));
            spinUntil([] { return false; }, std::chrono::seconds(1));
        }
        QVERIFY(_lab->helperRunning());
        QVERIFY(QFileInfo::exists(_lab->socketPath()));

        // The flood's slots come free over the helper's next turns: on a loaded machine the
        // first round of askers may all be turned away, so a few rounds; none may hear "down".
        int connectedAnswers = 0;
        for (int round = 0; round < 5 && connectedAnswers == 0; ++round) {
            if (round > 0)
                spinUntil([] { return false; }, std::chrono::milliseconds(500));
            std::vector<std::unique_ptr<RawPeer>> askers;
            QByteArray burst = initializeRequest(1, tunnelName());
            for (int i = 0; i < 50; ++i)
                burst += request(i + 2, "stage");
            for (int i = 0; i < 40; ++i) {
                askers.push_back(std::make_unique<RawPeer>(_lab->socketPath()));
                if (askers.back()->fd >= 0)
                    askers.back()->send(burst);
            }
            for (const auto& asker : askers) {
                if (asker->fd < 0)
                    continue;
                const auto lines = asker->receive([](const QByteArray& bytes) { return bytes.count('\n') >= 51; }).split('\n');
                for (const auto& line : lines) {
                    const auto reply = tunnelwire::parseIncoming(line);
                    if (!reply || reply->isEvent || reply->error || reply->value.isNull())
                        continue;
                    QVERIFY2(reply->value.toString() != QLatin1String("disconnected"), line.constData());
                    connectedAnswers += reply->value.toString() == QLatin1String("connected");
                }
            }
        }
        QVERIFY(connectedAnswers > 0);
        QVERIFY(!events.contains(QStringLiteral("disconnected")));
        QCOMPARE(awaitTask(tunnel.stage()).toString(), QStringLiteral("connected"));

        const auto before = residentKiB(_lab->helperPid());
        RawPeer greedy(_lab->socketPath());
        QVERIFY(greedy.send(initializeRequest(1, tunnelName())));
        QByteArray burst;
        for (int i = 0; i < 1000; ++i)
            burst += request(i + 2, "stage");
        qint64 sent = 0;
        bool dropped = false;
        while (!dropped && sent < 256 * 1024 * 1024) {
            const auto count = ::send(greedy.fd, burst.constData(), size_t(burst.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (count > 0)
                sent += count;
            else if (errno != EAGAIN && errno != EWOULDBLOCK)
                dropped = true;
            else
                spinUntil([] { return false; }, std::chrono::milliseconds(1));
        }
        QVERIFY2(dropped, "the helper kept a peer that never reads");
        const auto after = residentKiB(_lab->helperPid());
        qInfo("helper memory around a peer that never reads: %lld KiB -> %lld KiB", before, after);
        QVERIFY2(after - before < 32 * 1024, qPrintable(QStringLiteral("%1 KiB -> %2 KiB").arg(before).arg(after)));

        awaitTask(tunnel.stop(), std::chrono::seconds(40));
        QVERIFY(!_lab->clientInterfaceExists());
        QCOMPARE(_lab->stopHelper(), 0);
    }
};

QTEST_GUILESS_MAIN(TunnelHelperE2eTest)
#include "tunnel_helper_e2e_test.moc"
