// The helper alone against real WireGuard, inside network namespaces this test creates (the
// helper runs in one of them; this test reaches it through its socket file): interfaces it
// must refuse or leave alone, the stage events it pushes without being asked, SIGTERM and a
// crash, and what happens when descriptors run short. Needs root and /dev/net/tun.

#include "netns_lab.h"
#include "platform/tunnel_socket_channel.h"
#include "raw_peer.h"
#include "services/tunnel_plugin.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include <csignal>
#include <cstdio>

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
    // A helper that ended by a signal left its protection (the table and the intent) to the
    // next one; the package's removal takes both away.
    void protectionLeftThenRemoved()
    {
        QCOMPARE(stateFiles(), QStringList{QStringLiteral("protection.json")});
        QVERIFY(protectionTable());
        QVERIFY(ok("ip", {"netns", "exec", _lab->names().clientNs, VANT_TUNNELD_PATH, "--remove-protection",
                          "--state-dir", _lab->stateDir(), "--socket", _lab->socketPath() + ".removal"}));
        QVERIFY(stateFiles().isEmpty());
        QVERIFY(!protectionTable());
    }

    // Initializes and starts the real tunnel; waits for the helper's "connected" event.
    bool bringUp(TunnelPlugin& tunnel, const QStringList& events, const QString& config = {})
    {
        awaitTask(tunnel.initialize(tunnelName(), "VANT"));
        awaitTask(tunnel.start(_lab->serverVethAddress() + ":51820", config.isEmpty() ? _lab->clientConfig() : config,
                               "x.WGExtension"),
                  std::chrono::seconds(40));
        return spinUntil([&] { return events.contains(QStringLiteral("connected")); }, std::chrono::seconds(40));
    }

    // Brings the tunnel up (see bringUp); answers its wireguard-go process, none on failure.
    std::optional<qint64> upWithItsProcess(TunnelPlugin& tunnel, const QString& config = {})
    {
        QStringList events;
        tunnel.listenStageEvents([&](const QVariant& value) { events.append(value.toString()); });
        if (!bringUp(tunnel, events, config))
            return std::nullopt;
        tunnel.listenStageEvents([](const QVariant&) {});
        return wireguardGoFor(tunnelName());
    }

    // Runs `ip` commands written with the lab's names: {cli} and {srv} (the namespaces), {uplink}
    // and {tunnel} (the client's interfaces), {srvwg} (the peer's WireGuard interface), {net}
    // (the veth's /24 without its last number), {client} (the client's veth address).
    bool runIp(const QList<QStringList>& commands) const
    {
        for (auto command : commands) {
            for (auto& word : command) {
                word.replace(QLatin1String("{cli}"), _lab->names().clientNs)
                    .replace(QLatin1String("{srv}"), _lab->names().serverNs)
                    .replace(QLatin1String("{uplink}"), _lab->clientUplink())
                    .replace(QLatin1String("{tunnel}"), tunnelName())
                    .replace(QLatin1String("{srvwg}"), _lab->names().serverInterface)
                    .replace(QLatin1String("{client}"), _lab->clientVethAddress())
                    .replace(QLatin1String("{net}"), _lab->serverVethAddress().section(QLatin1Char('.'), 0, 2));
            }
            const auto done = run("ip", command);
            if (done.exitCode != 0) {
                qWarning("ip %s: %s", qPrintable(command.join(QLatin1Char(' '))), done.err.constData());
                return false;
            }
        }
        return true;
    }
    // The tunnel carries traffic: the peer answers through it.
    bool carriesTraffic() const
    {
        return ok("ip", {"netns", "exec", _lab->names().clientNs, "ping", "-c", "1", "-W", "3",
                         _lab->serverTunnelAddress()});
    }
    // Waits for the events to end in `connected` (stage `reconnect` seen on the way), the
    // protection table there at every look meanwhile.
    bool healedWithTableThroughout(const QStringList& events, bool* tableThroughout) const
    {
        return spinUntil(
            [&] {
                *tableThroughout = *tableThroughout && protectionTable();
                return events.contains(QStringLiteral("reconnect")) && events.endsWith(QStringLiteral("connected"));
            },
            std::chrono::seconds(60));
    }

    // A helper with these timings, and a default route via the peer's side: the client's
    // uplink. Empty on success, else what failed.
    QString startWithUplink(const QStringList& timings)
    {
        if (auto failure = _lab->startHelper(std::nullopt, timings); !failure.isEmpty())
            return failure;
        return runIp({{"-n", "{cli}", "route", "add", "default", "via", "{net}.1"}}) ? QString()
                                                                                   : QStringLiteral("no default route");
    }
    // After a row that changed the lab, whether it passed or not: the helper stopped (the next
    // test starts its own), the peer up, the uplink with its one address and no default route,
    // nothing the rows added, and no protection left by a helper stopped with its tunnel up.
    void restoreLab()
    {
        _lab->stopHelper();
        const auto& ns = _lab->names().clientNs;
        runIp({{"-n", "{srv}", "link", "set", "{srvwg}", "up"}});
        run("ip", {"-n", ns, "link", "del", "vthdum0"});
        run("ip", {"-n", ns, "route", "flush", "table", "100"});
        run("ip", {"-n", ns, "route", "del", "10.98.0.0/24"});
        run("ip", {"-4", "-n", ns, "addr", "flush", "dev", _lab->clientUplink()});  // its link-local stays
        runIp({{"-n", "{cli}", "addr", "add", "{client}/24", "dev", "{uplink}"}});
        for (int i = 0; i < 3 && ok("ip", {"-n", ns, "route", "del", "default"}); ++i) {
        }
        run("ip", {"netns", "exec", ns, VANT_TUNNELD_PATH, "--remove-protection", "--state-dir", _lab->stateDir(),
                   "--socket", _lab->socketPath() + ".removal"});
    }

    // A helper started next to a tunnel left up takes it over, connected, and can stop it.
    void takesOverAndStops()
    {
        QCOMPARE(_lab->startHelper(), QString());
        auto tunnel = plugin(link());
        awaitTask(tunnel.initialize(tunnelName(), "VANT"));
        QVERIFY(spinUntil([&] { return awaitTask(tunnel.stage()).toString() == QLatin1String("connected"); },
                          std::chrono::seconds(10)));
        awaitTask(tunnel.stop(), std::chrono::seconds(40));
        QVERIFY(!_lab->clientInterfaceExists());
        QVERIFY(stateFiles().isEmpty());
    }

    // The client namespace's policy routing as the kernel and nftables list it: rules of both
    // families, the full tunnel's table, the source-mark setting, the tables besides the
    // helper's own.
    QByteArray policyRouting(bool withSourceMark = true) const
    {
        const auto& ns = _lab->names().clientNs;
        auto out = run("ip", {"-n", ns, "-4", "rule", "show"}).out + run("ip", {"-n", ns, "-6", "rule", "show"}).out
            + run("ip", {"-n", ns, "-4", "route", "show", "table", "51820"}).out
            + run("ip", {"-n", ns, "-6", "route", "show", "table", "51820"}).out
            + run("ip", {"netns", "exec", ns, "nft", "list", "tables"}).out.replace("table inet vant\n", "");
        if (withSourceMark)
            out += "src_valid_mark " + run("ip", {"netns", "exec", ns, "sysctl", "-n", "net.ipv4.conf.all.src_valid_mark"}).out;
        return out;
    }
    QString fullConfig() const
    {
        return _lab->clientConfig().replace(QStringLiteral("AllowedIPs = %1/32").arg(_lab->serverTunnelAddress()),
                                            QStringLiteral("AllowedIPs = 0.0.0.0/0, ::/0"));
    }

private slots:
    void initTestCase()
    {
        if (const auto why = missingCapability(); !why.isEmpty())
            QSKIP(qPrintable(QStringLiteral("helper end-to-end test skipped: ") + why));
        // From here on the machine can run it: whatever stops the lab is a failure.
        if (const auto why = whyNotHere(); !why.isEmpty())
            QFAIL(qPrintable(why));
        _lab = std::make_unique<NetnsLab>(labNames);
        QVERIFY2(_lab->lockFailure().isEmpty(), qPrintable(_lab->lockFailure()));
        liveLab = _lab.get();
        std::set_terminate(cleanUpAndAbort);
        if (const auto why = _lab->up(); !why.isEmpty()) {
            liveLab = nullptr;
            _lab.reset();
            QFAIL(qPrintable(QStringLiteral("the network lab did not come up: ") + why));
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
    // listeners by themselves; the helper rebuilds the tunnel (its protection holding) and
    // everything goes with the user's stop.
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
        // Not the user's stop: the helper rebuilds the tunnel, its protection holding, and says
        // connected at the new handshake.
        QVERIFY(spinUntil([&] { return events.contains(QStringLiteral("reconnect")); }, std::chrono::seconds(10)));
        QVERIFY(protectionTable());
        QVERIFY(spinUntil([&] { return events.endsWith(QStringLiteral("connected")); }, std::chrono::seconds(30)));
        QVERIFY(!events.mid(events.indexOf(QStringLiteral("reconnect"))).contains(QStringLiteral("disconnected")));
        QVERIFY(_lab->clientInterfaceExists());
        QVERIFY(protectionTable());
        QCOMPARE(awaitTask(tunnel.stage()).toString(), QStringLiteral("connected"));
        awaitTask(tunnel.stop(), std::chrono::seconds(40));
        QVERIFY(stateFiles().isEmpty());
        QVERIFY(!protectionTable());
    }

    // Outside faults that leave the tunnel unable to carry traffic start the same healing as a
    // vanished interface: `reconnect` at once, the table held throughout, the tunnel rebuilt,
    // `connected` at its fresh handshake, and it carries traffic again. One fault heals once.
    // The uplink here is the client namespace's veth, with a default route via the peer's side.
    void healsAfterOutsideFaults_data()
    {
        QTest::addColumn<QList<QStringList>>("fault");
        QTest::addColumn<QList<QStringList>>("undo");  // run once `reconnect` is seen
        QTest::addColumn<bool>("trafficWaiting");     // a pinger through the tunnel all along
        QTest::addColumn<bool>("takenOver");          // the tunnel was taken over by a new helper first
        using Commands = QList<QStringList>;
        QTest::newRow("interface set down") << Commands{{"-n", "{cli}", "link", "set", "{tunnel}", "down"}} << Commands{}
                                            << false << false;
        // The peer goes silent (its interface down): handshakes age past the (shortened) reject
        // time while the pinger's packets wait; it answers again once it is back.
        QTest::newRow("no handshake past the reject time, traffic waiting")
            << Commands{{"-n", "{srv}", "link", "set", "{srvwg}", "down"}}
            << Commands{{"-n", "{srv}", "link", "set", "{srvwg}", "up"}} << true << false;
        // The uplink's address moves to another (the old one goes, the new one stays primary).
        QTest::newRow("uplink address changed")
            << Commands{{"netns", "exec", "{cli}", "sysctl", "-qw", "net.ipv4.conf.{uplink}.promote_secondaries=1"},
                        {"-n", "{cli}", "addr", "add", "{net}.3/24", "dev", "{uplink}"},
                        {"-n", "{cli}", "addr", "del", "{client}/24", "dev", "{uplink}"},
                        {"-n", "{cli}", "route", "replace", "default", "via", "{net}.1"}}
            << Commands{} << false << false;
        QTest::newRow("uplink default route changed")
            << Commands{{"-n", "{cli}", "route", "del", "default"},
                        {"-n", "{cli}", "route", "add", "default", "via", "{net}.1", "metric", "7"}}
            << Commands{} << false << false;
        QTest::newRow("taken-over tunnel, interface deleted")
            << Commands{{"-n", "{cli}", "link", "del", "{tunnel}"}} << Commands{} << false << true;
        // Five changes in a row: one rebuild once they have settled.
        Commands burst;
        for (int i = 10; i < 15; ++i)
            burst.append({"-n", "{cli}", "addr", "add", QStringLiteral("{net}.%1/24").arg(i), "dev", "{uplink}"});
        QTest::newRow("burst of uplink changes") << burst << Commands{} << false << false;
    }
    void healsAfterOutsideFaults()
    {
        QFETCH(QList<QStringList>, fault);
        QFETCH(QList<QStringList>, undo);
        QFETCH(bool, trafficWaiting);
        QFETCH(bool, takenOver);
        // The peer's liveness is looked at often and the reject time is short, so that a lost
        // peer shows within seconds; the uplink's changes settle for a second, as in the product.
        const QStringList timings{"--liveness-interval-ms", "500", "--reject-after-ms", "2500", "--uplink-settle-ms", "1000"};
        // The lab's own addressing comes back whatever the row changed.
        const auto restore = qScopeGuard([&] { restoreLab(); });
        QCOMPARE(startWithUplink(timings), QString());
        {
            auto tunnel = plugin(link());
            QStringList events;
            tunnel.listenStageEvents([&](const QVariant& value) { events.append(value.toString()); });
            QVERIFY(bringUp(tunnel, events));
        }
        if (takenOver) {
            _lab->killHelper();
            QCOMPARE(_lab->startHelper(std::nullopt, timings), QString());
        }
        auto tunnel = plugin(link());
        awaitTask(tunnel.initialize(tunnelName(), "VANT"));
        QVERIFY(spinUntil([&] { return awaitTask(tunnel.stage()).toString() == QLatin1String("connected"); },
                          std::chrono::seconds(20)));
        QStringList events;
        tunnel.listenStageEvents([&](const QVariant& value) { events.append(value.toString()); });
        // Once the helper answers after the listen request, it has taken it: no event is lost.
        QCOMPARE(awaitTask(tunnel.stage()).toString(), QStringLiteral("connected"));
        QProcess pinger;
        if (trafficWaiting) {
            pinger.start("ip", {"netns", "exec", _lab->names().clientNs, "ping", "-q", "-i", "0.2", "-w", "120",
                                _lab->serverTunnelAddress()});
            QVERIFY(pinger.waitForStarted());
        }
        const auto stopPinger = qScopeGuard([&] {
            pinger.kill();
            pinger.waitForFinished();
        });
        const auto before = identity(_lab->names().clientNs, tunnelName());

        QVERIFY(runIp(fault));
        QVERIFY(spinUntil([&] { return events.contains(QStringLiteral("reconnect")); }, std::chrono::seconds(30)));
        QVERIFY(protectionTable());
        QVERIFY(runIp(undo));
        bool tableThroughout = true;
        QVERIFY(healedWithTableThroughout(events, &tableThroughout));
        QVERIFY(tableThroughout);
        // Before the fault at most the stage as it was (the link tells it when it connects anew).
        const auto faultAt = events.indexOf(QStringLiteral("reconnect"));
        QCOMPARE(events.mid(0, faultAt).count(QStringLiteral("connected")), faultAt);
        events = events.mid(faultAt);
        QCOMPARE(events.join(QLatin1Char(' ')), QStringLiteral("reconnect connected"));
        // Rebuilt: a new interface under the same name.
        QVERIFY(_lab->clientInterfaceExists());
        QVERIFY(identity(_lab->names().clientNs, tunnelName()) != before);
        QCOMPARE(awaitTask(tunnel.stage()).toString(), QStringLiteral("connected"));
        QVERIFY(carriesTraffic());

        awaitTask(tunnel.stop(), std::chrono::seconds(40));
        QVERIFY(stateFiles().isEmpty());
        QVERIFY(!protectionTable());
    }

    // Changes that are not the uplink's leave the tunnel as it is: addresses of another
    // interface or the tunnel's own, routes on the tunnel or in another table, a route that is
    // not the default one, the uplink's address renewed. The uplink's own change afterwards
    // still heals (once): the watch was listening all along.
    void otherChangesDoNotHeal_data()
    {
        QTest::addColumn<QList<QStringList>>("change");
        using Commands = QList<QStringList>;
        QTest::newRow("address on an unrelated interface")
            << Commands{{"-n", "{cli}", "link", "add", "vthdum0", "type", "veth", "peer", "name", "vthdum1"},
                        {"-n", "{cli}", "link", "set", "vthdum0", "up"},
                        {"-n", "{cli}", "addr", "add", "192.0.2.7/24", "dev", "vthdum0"}};
        QTest::newRow("address on the tunnel") << Commands{{"-n", "{cli}", "addr", "add", "10.76.0.9/32", "dev", "{tunnel}"}};
        QTest::newRow("route on the tunnel") << Commands{{"-n", "{cli}", "route", "add", "10.99.0.0/24", "dev", "{tunnel}"}};
        QTest::newRow("default route on the tunnel, another table")
            << Commands{{"-n", "{cli}", "route", "add", "default", "dev", "{tunnel}", "table", "100"}};
        QTest::newRow("default route in another table")
            << Commands{{"-n", "{cli}", "route", "add", "default", "via", "{net}.1", "table", "100"}};
        QTest::newRow("route through the uplink, not the default one")
            << Commands{{"-n", "{cli}", "route", "add", "10.98.0.0/24", "via", "{net}.1"}};
        QTest::newRow("uplink address renewed")
            << Commands{{"-n", "{cli}", "addr", "change", "{client}/24", "dev", "{uplink}", "valid_lft", "3600",
                         "preferred_lft", "3600"}};
    }
    void otherChangesDoNotHeal()
    {
        QFETCH(QList<QStringList>, change);
        const auto restore = qScopeGuard([&] { restoreLab(); });
        QCOMPARE(startWithUplink({"--uplink-settle-ms", "100"}), QString());
        auto tunnel = plugin(link());
        QStringList events;
        tunnel.listenStageEvents([&](const QVariant& value) { events.append(value.toString()); });
        QVERIFY(bringUp(tunnel, events));
        events.clear();

        QVERIFY(runIp(change));
        // Well past the (shortened) settling time: nothing happened.
        QVERIFY(!spinUntil([&] { return !events.isEmpty(); }, std::chrono::milliseconds(1500)));
        QCOMPARE(awaitTask(tunnel.stage()).toString(), QStringLiteral("connected"));

        QVERIFY(runIp({{"-n", "{cli}", "addr", "add", "{net}.20/24", "dev", "{uplink}"}}));
        QVERIFY(spinUntil([&] { return events.endsWith(QStringLiteral("connected")); }, std::chrono::seconds(60)));
        QCOMPARE(events.join(QLatin1Char(' ')), QStringLiteral("reconnect connected"));
        QVERIFY(carriesTraffic());
        awaitTask(tunnel.stop(), std::chrono::seconds(40));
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
        takesOverAndStops();
    }

    // A split tunnel never replaces a route the machine has: a route to the same range (and
    // metric) refuses the start with the range named; one beside it (another metric, a wider
    // network) stays as it was. After the stop the routing tables are what they were before.
    void routesItDidNotMakeStay_data()
    {
        QTest::addColumn<QStringList>("setUp");  // "ip -n <client namespace>" commands, ';'-separated
        QTest::addColumn<QString>("allowed");    // added to the tunnel's allowed ranges
        QTest::addColumn<QString>("refusedRange");  // empty: the tunnel comes up
        QTest::newRow("the uplink's own connected route")
            << QStringList{"addr add 10.232.41.2/24 dev vanthlp1"} << "10.232.41.0/24" << "10.232.41.0/24";
        QTest::newRow("a LAN on another interface")
            << QStringList{"addr add 192.168.1.2/24 dev vthlan0"} << "192.168.1.0/24" << "192.168.1.0/24";
        QTest::newRow("a static route")
            << QStringList{"route add 172.20.0.0/16 via 10.231.41.1"} << "172.20.0.0/16" << "172.20.0.0/16";
        QTest::newRow("an IPv6 static route")
            << QStringList{"-6 route add fd00:77::/64 dev vthlan0 metric 1024"} << "fd00:77::/64" << "fd00:77::/64";
        QTest::newRow("a network manager's LAN (another metric)")
            << QStringList{"route add 192.168.1.0/24 dev vthlan0 metric 100"} << "192.168.1.0/24" << QString();
        QTest::newRow("a wider network (a container bridge)")
            << QStringList{"addr add 172.17.0.1/16 dev vthlan0"} << "172.17.5.0/24" << QString();
    }
    void routesItDidNotMakeStay()
    {
        QFETCH(QStringList, setUp);
        QFETCH(QString, allowed);
        QFETCH(QString, refusedRange);
        const auto& ns = _lab->names().clientNs;
        QVERIFY(ok("ip", {"-n", ns, "link", "add", "vthlan0", "type", "veth", "peer", "name", "vthlan0p"}));
        QVERIFY(ok("ip", {"-n", ns, "link", "set", "vthlan0", "up"}));
        QVERIFY(ok("ip", {"-n", ns, "link", "set", "vthlan0p", "up"}));
        for (const auto& command : setUp)
            QVERIFY2(ok("ip", QStringList{"-n", ns} + command.split(QLatin1Char(' '))), qPrintable(command));
        const auto tables = [&] {
            return run("ip", {"-n", ns, "-4", "route", "show", "table", "all"}).out
                + run("ip", {"-n", ns, "-6", "route", "show", "table", "all"}).out;
        };
        const auto before = tables();

        auto config = _lab->clientConfig();
        config.replace(QStringLiteral("AllowedIPs = %1/32").arg(_lab->serverTunnelAddress()),
                       QStringLiteral("AllowedIPs = %1/32, %2").arg(_lab->serverTunnelAddress(), allowed));
        QVERIFY(config.contains(allowed));
        auto tunnel = plugin(link());
        QStringList events;
        tunnel.listenStageEvents([&](const QVariant& value) { events.append(value.toString()); });
        awaitTask(tunnel.initialize(tunnelName(), "VANT"));
        const auto failure = failureOf(tunnel.start(_lab->serverVethAddress() + ":51820", config, "x.WGExtension"));
        if (refusedRange.isEmpty()) {
            QVERIFY2(!failure, failure ? qPrintable(failure->message()) : "");
            QVERIFY(spinUntil([&] { return events.contains(QStringLiteral("connected")); }, std::chrono::seconds(40)));
            // Both routes while the tunnel is up: the machine's untouched, the tunnel's beside it.
            const auto during = QString::fromLatin1(tables());
            for (const auto& line : QString::fromLatin1(before).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
                QVERIFY2(during.contains(line), qPrintable(line));
        } else {
            QVERIFY(failure);
            QCOMPARE(failure->message(),
                     QStringLiteral("Маршрут %1 уже есть в системе: туннель не запущен, чтобы не нарушить работу сети")
                         .arg(refusedRange));
        }
        awaitTask(tunnel.stop(), std::chrono::seconds(40));
        QVERIFY(!_lab->clientInterfaceExists());
        QCOMPARE(tables(), before);
        QVERIFY(stateFiles().isEmpty());
        QVERIFY(ok("ip", {"-n", ns, "link", "del", "vthlan0"}));
    }

    // An ownership record that is incomplete or names only what anybody could (the index) is
    // nobody's: a helper started next to it adopts nothing and touches nothing.
    void foreignInterfaceWithARecordStaysForeign_data()
    {
        QTest::addColumn<QString>("record");  // "%1": the foreign interface's index
        QTest::newRow("empty, left by a helper killed mid-start") << QString();
        QTest::newRow("its index alone") << "%1\n";
        QTest::newRow("its index and a mark it does not carry") << "%1 vant-00112233445566778899aabbccddeeff\n";
    }
    void foreignInterfaceWithARecordStaysForeign()
    {
        QFETCH(QString, record);
        const auto& ns = _lab->names().clientNs;
        _lab->killHelper();
        QVERIFY(ok("ip", {"netns", "exec", ns, "ip", "tuntap", "add", "dev", tunnelName(), "mode", "tun"}));
        const auto before = identity(ns, tunnelName());
        QVERIFY(!before.isEmpty());
        {
            QFile owner(QDir(_lab->stateDir()).filePath(tunnelName() + QStringLiteral(".owner")));
            QVERIFY(owner.open(QIODevice::WriteOnly));
            const auto index = before.section(QLatin1Char(' '), 0, 0);
            owner.write((record.contains(QLatin1String("%1")) ? record.arg(index) : record).toLatin1());
        }
        QCOMPARE(_lab->startHelper(), QString());
        auto tunnel = plugin(link());
        awaitTask(tunnel.initialize(tunnelName(), "VANT"));
        QCOMPARE(awaitTask(tunnel.stage()).toString(), QStringLiteral("disconnected"));
        const auto started = failureOf(tunnel.start(_lab->serverVethAddress() + ":51820", _lab->clientConfig(), "x.WGExtension"));
        QVERIFY(started);
        QCOMPARE(started->code(), QStringLiteral("interface_in_use"));
        const auto stopped = failureOf(tunnel.stop());
        QVERIFY(stopped);
        QCOMPARE(stopped->code(), QStringLiteral("interface_in_use"));
        QCOMPARE(identity(ns, tunnelName()), before);
        QVERIFY(ok("ip", {"-n", ns, "link", "del", tunnelName()}));
        QVERIFY(spinUntil([&] { return stateFiles().isEmpty(); }, std::chrono::seconds(5)));
    }

    // A foreign interface that appears under the name while a start waits for wireguard-go is
    // not the helper's: the start fails and its clean-up leaves that interface alone.
    void foreignInterfaceAppearingDuringAStartStays()
    {
        const auto& ns = _lab->names().clientNs;
        auto channel = link();
        auto tunnel = plugin(channel);
        QStringList events;
        tunnel.listenStageEvents([&](const QVariant& value) { events.append(value.toString()); });
        awaitTask(tunnel.initialize(tunnelName(), "VANT"));
        int appearedDuringTheStart = 0;
        for (int attempt = 0; attempt < 10 && appearedDuringTheStart == 0; ++attempt) {
            events.clear();
            auto starting = channel->call("start", QVariantMap{{"serverAddress", _lab->serverVethAddress() + ":51820"},
                                                               {"wgQuickConfig", _lab->clientConfig()}});
            // Another program takes the name as soon as the helper has looked at it and waits
            // for wireguard-go.
            QString foreign;
            spinUntil(
                [&] {
                    if (events.contains(QStringLiteral("prepare"))
                        && ok("ip", {"netns", "exec", ns, "ip", "tuntap", "add", "dev", tunnelName(), "mode", "tun"}))
                        foreign = identity(ns, tunnelName());
                    return !foreign.isEmpty() || _lab->clientInterfaceExists();
                },
                std::chrono::seconds(10));
            const auto failure = failureOf(std::move(starting));
            if (foreign.isEmpty()) {
                // wireguard-go was first: an ordinary start.
                QVERIFY(!failure);
                awaitTask(tunnel.stop(), std::chrono::seconds(40));
                continue;
            }
            QVERIFY(failure);
            QCOMPARE(failure->message(), QStringLiteral("Интерфейс %1 занят другой программой").arg(tunnelName()));
            appearedDuringTheStart += failure->code() != QLatin1String("interface_in_use");
            QCOMPARE(identity(ns, tunnelName()), foreign);
            QVERIFY(ok("ip", {"-n", ns, "link", "del", tunnelName()}));
            QVERIFY(spinUntil([&] { return stateFiles().isEmpty(); }, std::chrono::seconds(5)));
        }
        QVERIFY2(appearedDuringTheStart > 0, "the other program never took the name in the middle of a start");
    }

    // Renames the tunnel's interface outside the helper. Only a link that is down can be
    // renamed, and a tunnel set down is rebuilt at once: the helper is paused meanwhile, and
    // finds the tunnel renamed (and down) when it goes on.
    bool renameWhileHelperPaused(const QString& ns, const char* newName)
    {
        const auto helper = pid_t(_lab->helperPid());
        if (::kill(helper, SIGSTOP) != 0)
            return false;
        const auto resume = qScopeGuard([&] { ::kill(helper, SIGCONT); });
        return ok("ip", {"-n", ns, "link", "set", tunnelName(), "down"})
            && ok("ip", {"-n", ns, "link", "set", tunnelName(), "name", newName});
    }

    // A tunnel renamed outside is still the helper's: a stop takes it down, its wireguard-go
    // ends, and only then does the stop answer success.
    void stopTakesDownATunnelRenamedOutside()
    {
        auto tunnel = plugin(link());
        const auto tunnelProcess = upWithItsProcess(tunnel);
        QVERIFY(tunnelProcess);
        const auto& ns = _lab->names().clientNs;
        QVERIFY(renameWhileHelperPaused(ns, "zavothr"));
        awaitTask(tunnel.stop(), std::chrono::seconds(40));
        QVERIFY(!ok("ip", {"-n", ns, "link", "show", "zavothr"}));
        QVERIFY(spinUntil([&] { return ::kill(pid_t(*tunnelProcess), 0) != 0; }, std::chrono::seconds(5)));
        QVERIFY(stateFiles().isEmpty());
        QCOMPARE(awaitTask(tunnel.stage()).toString(), QStringLiteral("disconnected"));
    }

    // Whatever signal stops the helper, it stops as on SIGTERM: the tunnel, its wireguard-go,
    // the socket file and the state go, and the helper ends well. A second signal never cuts
    // that short.
    void everyStopSignalTakesTheTunnelDown_data()
    {
        QTest::addColumn<QList<int>>("stopSignals");
        QTest::addColumn<bool>("full");  // a full tunnel: wg-quick's policy routing and nft tables
        QTest::newRow("SIGTERM") << QList<int>{SIGTERM} << false;
        QTest::newRow("SIGHUP") << QList<int>{SIGHUP} << false;
        QTest::newRow("SIGUSR2") << QList<int>{SIGUSR2} << false;
        QTest::newRow("SIGQUIT") << QList<int>{SIGQUIT} << false;
        QTest::newRow("SIGINT") << QList<int>{SIGINT} << false;
        QTest::newRow("SIGUSR1 (no simulated backend here)") << QList<int>{SIGUSR1} << false;
        QTest::newRow("SIGTERM twice") << QList<int>{SIGTERM, SIGTERM} << false;
        QTest::newRow("SIGTERM, then SIGHUP and SIGINT") << QList<int>{SIGTERM, SIGHUP, SIGINT} << false;
        QTest::newRow("SIGHUP, full tunnel") << QList<int>{SIGHUP} << true;
        QTest::newRow("SIGTERM twice, full tunnel") << QList<int>{SIGTERM, SIGTERM} << true;
    }
    void everyStopSignalTakesTheTunnelDown()
    {
        QFETCH(QList<int>, stopSignals);
        QFETCH(bool, full);
        const auto& ns = _lab->names().clientNs;
        const auto policy = [&] {
            return run("ip", {"-n", ns, "-4", "rule", "show"}).out + run("ip", {"-n", ns, "-6", "rule", "show"}).out
                + run("ip", {"netns", "exec", ns, "nft", "list", "tables"}).out;
        };
        const auto before = policy();
        auto config = _lab->clientConfig();
        if (full)
            config.replace(QStringLiteral("AllowedIPs = %1/32").arg(_lab->serverTunnelAddress()),
                           QStringLiteral("AllowedIPs = 0.0.0.0/0"));
        auto tunnel = plugin(link());
        const auto tunnelProcess = upWithItsProcess(tunnel, config);
        QVERIFY(tunnelProcess);
        // wg-quick's routing and tables for a full tunnel; the helper's own table for both.
        QVERIFY(protectionTable());
        QCOMPARE(policy().replace("table inet vant\n", "") != before, full);
        const auto helper = pid_t(_lab->helperPid());
        QVERIFY(helper > 0);
        QCOMPARE(::kill(helper, stopSignals.first()), 0);
        // The later ones while it cleans up (or, on a quick machine, after it ended: then
        // they have nothing to reach).
        for (qsizetype i = 1; i < stopSignals.size(); ++i) {
            spinUntil([] { return false; }, std::chrono::milliseconds(30));
            ::kill(helper, stopSignals[i]);
        }
        QCOMPARE(_lab->waitHelper(), 0);
        QVERIFY(!_lab->clientInterfaceExists());
        QVERIFY(spinUntil([&] { return ::kill(pid_t(*tunnelProcess), 0) != 0; }, std::chrono::seconds(5)));
        QVERIFY(!QFileInfo::exists(_lab->socketPath()));
        protectionLeftThenRemoved();
        QCOMPARE(policy(), before);
    }

    // A full tunnel without wg-quick: the policy routing wg-quick would set (the device's mark,
    // "not fwmark 51820 lookup 51820" and "lookup main suppress_prefixlength 0" in both
    // families, the default routes in table 51820, src_valid_mark), traffic through it, and
    // after the stop exactly what was there before, however the interface went.
    void fullTunnelRoutingWithoutWgQuick_data()
    {
        QTest::addColumn<QString>("outside");  // what happens to the interface before the stop
        QTest::newRow("stopped") << QString();
        QTest::newRow("deleted outside, then stopped") << QStringLiteral("delete");
        QTest::newRow("renamed outside, then stopped") << QStringLiteral("rename");
    }
    void fullTunnelRoutingWithoutWgQuick()
    {
        QFETCH(QString, outside);
        const auto& ns = _lab->names().clientNs;
        const auto before = policyRouting();
        QVERIFY(before.contains("src_valid_mark 0"));
        auto tunnel = plugin(link());
        QVERIFY(upWithItsProcess(tunnel, fullConfig()));
        const auto rules4 = QString::fromLatin1(run("ip", {"-n", ns, "-4", "rule", "show"}).out);
        const auto rules6 = QString::fromLatin1(run("ip", {"-n", ns, "-6", "rule", "show"}).out);
        for (const auto& rules : {rules4, rules6}) {
            QVERIFY2(rules.contains(QLatin1String("not from all fwmark 0xca6c lookup 51820")), qPrintable(rules));
            QVERIFY2(rules.contains(QLatin1String("from all lookup main suppress_prefixlength 0")), qPrintable(rules));
            // The machine's own specific routes are looked at first.
            QVERIFY(rules.indexOf(QLatin1String("suppress_prefixlength 0")) < rules.indexOf(QLatin1String("fwmark 0xca6c")));
        }
        QVERIFY(run("ip", {"-n", ns, "-4", "route", "show", "table", "51820"}).out.contains("default dev " + tunnelName().toLatin1()));
        QVERIFY(run("ip", {"-n", ns, "-6", "route", "show", "table", "51820"}).out.contains("default dev " + tunnelName().toLatin1()));
        QCOMPARE(run("ip", {"netns", "exec", ns, "wg", "show", tunnelName(), "fwmark"}).out.trimmed(), QByteArray("0xca6c"));
        QCOMPARE(run("ip", {"netns", "exec", ns, "sysctl", "-n", "net.ipv4.conf.all.src_valid_mark"}).out.trimmed(),
                 QByteArray("1"));
        // wg-quick's own table is not there; its rule is in the helper's.
        const auto tables = run("ip", {"netns", "exec", ns, "nft", "list", "tables"}).out;
        QVERIFY2(!tables.contains("wg-quick"), tables.constData());
        QVERIFY(run("ip", {"netns", "exec", ns, "nft", "list", "table", "inet", "vant"})
                    .out.contains("iifname != \"" + tunnelName().toLatin1() + "\" ip daddr "
                                  + _lab->clientTunnelAddress().toLatin1() + " fib saddr type != local drop"));
        QVERIFY(ok("ip", {"netns", "exec", ns, "ping", "-c", "1", "-W", "5", _lab->serverTunnelAddress()}));
        if (outside == QLatin1String("delete"))
            QVERIFY(ok("ip", {"-n", ns, "link", "del", tunnelName()}));
        if (outside == QLatin1String("rename"))
            QVERIFY(renameWhileHelperPaused(ns, "zavothr"));
        awaitTask(tunnel.stop(), std::chrono::seconds(40));
        QVERIFY(!_lab->clientInterfaceExists());
        QVERIFY(!ok("ip", {"-n", ns, "link", "show", "zavothr"}));
        QVERIFY(stateFiles().isEmpty());
        QVERIFY(!protectionTable());
        QCOMPARE(policyRouting(), before);
    }

    // A split tunnel of ten thousand ranges of both families comes up: a route on the tunnel
    // for each, every range WireGuard's, and nothing left after the stop.
    void tenThousandRanges()
    {
        const auto& ns = _lab->names().clientNs;
        QStringList ranges{_lab->serverTunnelAddress() + QStringLiteral("/32")};
        for (int k = 0; k < 9999; ++k)
            ranges.append(k % 2 ? QStringLiteral("fd00:77:%1::/64").arg(k / 2, 0, 16)
                                : QStringLiteral("198.18.%1.%2/32").arg(k / 2 >> 8).arg(k / 2 & 255));
        const auto config = _lab->clientConfig().replace(
            QStringLiteral("AllowedIPs = %1/32").arg(_lab->serverTunnelAddress()), QStringLiteral("AllowedIPs = ") + ranges.join(", "));
        const auto routesOnTunnel = [&] {
            const auto listed = run("ip", {"-n", ns, "-4", "route", "show", "dev", tunnelName()}).out
                + run("ip", {"-n", ns, "-6", "route", "show", "dev", tunnelName()}).out;
            int count = 0;
            for (const auto& line : listed.split('\n')) {
                if (line.startsWith("198.18.") || line.startsWith("fd00:77:")
                    || line.startsWith(_lab->serverTunnelAddress().toLatin1() + ' '))
                    ++count;
            }
            return count;
        };
        auto tunnel = plugin(link());
        QVERIFY(upWithItsProcess(tunnel, config));
        QCOMPARE(routesOnTunnel(), 10000);
        const auto allowed = run("ip", {"netns", "exec", ns, "wg", "show", tunnelName(), "allowed-ips"}).out.trimmed();
        QCOMPARE(allowed.split('\t').value(1).split(' ').size(), 10000);
        QVERIFY(ok("ip", {"netns", "exec", ns, "ping", "-c", "1", "-W", "5", _lab->serverTunnelAddress()}));
        awaitTask(tunnel.stop(), std::chrono::seconds(40));
        QVERIFY(!_lab->clientInterfaceExists());
        QVERIFY(stateFiles().isEmpty());
    }

    // A full tunnel that an older helper brought up with wg-quick, handed over on an upgrade:
    // the new helper takes it over and its stop takes wg-quick's routing and tables away.
    void wgQuickTunnelOfAnOlderHelperComesDown()
    {
        const auto& ns = _lab->names().clientNs;
        // wg-quick sets src_valid_mark and leaves it; that is all it leaves.
        const auto before = policyRouting(false);
        QCOMPARE(_lab->stopHelper(), 0);
        const auto path = QDir(_lab->stateDir()).filePath(tunnelName() + QStringLiteral(".conf"));
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
            file.write(fullConfig().replace(QStringLiteral("[Peer]"), QStringLiteral("FwMark = 51820\n\n[Peer]")).toLatin1());
        }
        const auto up = run("ip", {"netns", "exec", ns, "wg-quick", "up", path});
        QVERIFY2(up.exitCode == 0, up.err.constData());
        QVERIFY(policyRouting().contains("wg-quick-" + tunnelName().toLatin1()));
        // The older helper's ownership record: its mark as the alias, and the index.
        const auto index = run("ip", {"-o", "-n", ns, "link", "show", tunnelName()}).out.split(':').value(0).trimmed();
        const QByteArray mark = "vant-0123456789abcdef0123456789abcdef";
        QVERIFY(ok("ip", {"-n", ns, "link", "set", tunnelName(), "alias", QString::fromLatin1(mark)}));
        {
            QFile owner(QDir(_lab->stateDir()).filePath(tunnelName() + QStringLiteral(".owner")));
            QVERIFY(owner.open(QIODevice::WriteOnly | QIODevice::Truncate));
            owner.write(index + ' ' + mark + '\n');
        }
        takesOverAndStops();
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(policyRouting(false), before);
        QVERIFY(ok("ip", {"netns", "exec", ns, "sysctl", "-qw", "net.ipv4.conf.all.src_valid_mark=0"}));
    }

    // An upgrade of the package marks the helper's stop as a hand-over: the tunnel stays up and
    // the next helper takes it over. A stale mark counts for nothing.
    void upgradeHandsTheTunnelOver_data()
    {
        QTest::addColumn<int>("markAgeSeconds");  // -1: no mark
        QTest::addColumn<bool>("kept");
        QTest::newRow("marked just now") << 0 << true;
        QTest::newRow("not marked") << -1 << false;
        QTest::newRow("marked long ago") << 600 << false;
    }
    void upgradeHandsTheTunnelOver()
    {
        QFETCH(int, markAgeSeconds);
        QFETCH(bool, kept);
        {
            auto tunnel = plugin(link());
            QStringList events;
            tunnel.listenStageEvents([&](const QVariant& value) { events.append(value.toString()); });
            QVERIFY(bringUp(tunnel, events));
        }
        const auto mark = QDir(_lab->stateDir()).filePath(QStringLiteral("handover"));
        if (markAgeSeconds >= 0) {
            QFile file(mark);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.close();
            QVERIFY(ok("touch", {"-d", QStringLiteral("-%1 seconds").arg(markAgeSeconds), mark}));
        }
        const auto helper = pid_t(_lab->helperPid());
        QVERIFY(helper > 0);
        QCOMPARE(::kill(helper, SIGTERM), 0);
        QCOMPARE(_lab->waitHelper(), 0);
        QVERIFY(!QFileInfo::exists(mark));
        QCOMPARE(_lab->clientInterfaceExists(), kept);
        QCOMPARE(bool(wireguardGoFor(tunnelName())), kept);
        if (!kept) {
            protectionLeftThenRemoved();
            return;
        }
        takesOverAndStops();
    }

    // Start and stop, over and over (VANT_HELPER_CYCLES times; scripts/soak runs hundreds, on
    // a loaded machine): every start succeeds and reaches its first handshake, and every stop
    // leaves the namespace as it was (interfaces, routes, rules, processes, state files).
    void startStopCycles()
    {
        const int cycles =
            qEnvironmentVariableIsSet("VANT_HELPER_CYCLES") ? qEnvironmentVariableIntValue("VANT_HELPER_CYCLES") : 10;
        QVERIFY2(cycles >= 1, "VANT_HELPER_CYCLES: at least 1");
        const auto& ns = _lab->names().clientNs;
        const auto census = [&] {
            QByteArray all;
            const QList<QStringList> views{{"-o", "link", "show"},          {"-4", "route", "show", "table", "all"},
                                           {"-6", "route", "show", "table", "all"}, {"-4", "rule", "show"},
                                           {"-6", "rule", "show"}};
            for (const auto& view : views)
                all += run("ip", QStringList{"-n", ns} + view).out;
            auto pids = run("ip", {"netns", "pids", ns}).out.split('\n');
            pids.removeAll(QByteArray::number(_lab->helperPid()));
            pids.removeAll(QByteArray());
            return all + "processes: " + QByteArray::number(pids.size()) + "\nstate files: "
                + stateFiles().join(QLatin1Char(' ')).toLatin1() + '\n';
        };
        // A lab just built settles first: the veth's carrier, its IPv6 link-local address.
        QVERIFY(spinUntil(
            [&] {
                const auto now = census();
                return !now.contains("NO-CARRIER") && now.contains("local fe80");
            },
            std::chrono::seconds(10)));
        const auto before = census();
        auto tunnel = plugin(link());
        QStringList events;
        tunnel.listenStageEvents([&](const QVariant& value) { events.append(value.toString()); });
        awaitTask(tunnel.initialize(tunnelName(), "VANT"));
        int failedStarts = 0;
        int withoutHandshake = 0;
        int leftSomething = 0;
        QStringList failures;
        for (int cycle = 1; cycle <= cycles; ++cycle) {
            events.clear();
            const auto failure =
                failureOf(tunnel.start(_lab->serverVethAddress() + ":51820", _lab->clientConfig(), "x.WGExtension"));
            if (failure) {
                ++failedStarts;
                failures.append(QStringLiteral("cycle %1, start: %2").arg(cycle).arg(failure->message()));
            } else if (!spinUntil([&] { return events.contains(QStringLiteral("connected")); }, std::chrono::seconds(20))) {
                ++withoutHandshake;
                failures.append(QStringLiteral("cycle %1: no handshake").arg(cycle));
            }
            awaitTask(tunnel.stop(), std::chrono::seconds(40));
            // wireguard-go ends a moment after its interface.
            if (!spinUntil([&] { return census() == before; }, std::chrono::seconds(5))) {
                ++leftSomething;
                const auto now = QString::fromLatin1(census()).split(QLatin1Char('\n'));
                const auto was = QString::fromLatin1(before).split(QLatin1Char('\n'));
                QStringList changed;
                for (const auto& line : now) {
                    if (!was.contains(line))
                        changed.append(QStringLiteral("+ ") + line);
                }
                for (const auto& line : was) {
                    if (!now.contains(line))
                        changed.append(QStringLiteral("- ") + line);
                }
                failures.append(QStringLiteral("cycle %1 left:\n%2").arg(cycle).arg(changed.join(QLatin1Char('\n'))));
            }
        }
        std::printf("helper cycles: %d start/stop cycles, %d failed starts, %d without a handshake, %d left something "
                    "behind\n",
                    cycles, failedStarts, withoutHandshake, leftSomething);
        std::fflush(stdout);
        QVERIFY2(failures.isEmpty(), qPrintable(failures.mid(0, 5).join(QLatin1Char('\n'))));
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
