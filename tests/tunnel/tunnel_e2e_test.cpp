// End to end: the client's VpnService drives the real helper over its socket; the helper
// runs WireGuard in a network namespace that the test creates, talking to a WireGuard peer in
// a second one; the client stays outside and reaches the helper through its socket file. Needs root and /dev/net/tun; every namespace and process is removed again,
// also when a check fails.

#include "platform/tunnel_channels.h"
#include "tunnelwire/tunnel_protocol.h"
#include "services/tunnel_plugin.h"
#include "services/vpn_service.h"
#include "netns_lab.h"
#include "support/await.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include <grp.h>
#include <sys/stat.h>

using namespace vant;
using namespace vant::test;

namespace {

// The client's one interface name: this test holds the tunnel_interface lock for it.
const LabNames labNames{QStringLiteral("vante2e-srv"), QStringLiteral("vante2e-cli"),
                        QStringLiteral("vante2esrv"),  // not zavo0: wireguard-go's sockets are shared
                        QString::fromLatin1(VpnService::interfaceName), QStringLiteral("vante2e"), 9};
const QString clientNs = labNames.clientNs;
const QString clientInterface = labNames.clientInterface;

// The client's waits, shortened (real packets need real time, with room for a loaded machine).
Delay shortDelay()
{
    return [](std::chrono::milliseconds pause) { return timerDelay()(pause / 2); };
}

// After the lab removed what an earlier, crashed run of this test left.
QString whyNotNow()
{
    if (run("ip", {"link", "show", clientInterface}).exitCode == 0)
        return QStringLiteral("a %1 tunnel already runs on this machine").arg(clientInterface);
    return {};
}

}  // namespace

// Also a test that ends in std::terminate leaves no namespace behind.
static NetnsLab* liveLab = nullptr;

[[noreturn]] static void cleanUpAndAbort()
{
    if (auto* lab = std::exchange(liveLab, nullptr))
        lab->down();
    std::abort();
}

class TunnelE2eTest : public QObject {
    Q_OBJECT

    std::unique_ptr<NetnsLab> _lab;

    QString clientConfig(const QString& endpointPort = QStringLiteral("51820"), const QString& extra = {}) const
    {
        return _lab->clientConfig(endpointPort, extra);
    }

    void verifyTornDown()
    {
        QVERIFY(!_lab->clientInterfaceExists());
        QVERIFY(QDir(_lab->stateDir()).entryList(QDir::Files).isEmpty());
        QVERIFY(spinUntil([] { return !wireguardGoFor(clientInterface); }, std::chrono::seconds(10)));
    }

private slots:
    void initTestCase()
    {
        if (const auto why = missingCapability(); !why.isEmpty())
            QSKIP(qPrintable(QStringLiteral("end-to-end tunnel test skipped: ") + why));
        // From here on the machine can run it: whatever stops the lab is a failure.
        if (const auto why = whyNotHere(); !why.isEmpty())
            QFAIL(qPrintable(why));
        _lab = std::make_unique<NetnsLab>(labNames);
        QVERIFY2(_lab->lockFailure().isEmpty(), qPrintable(_lab->lockFailure()));
        liveLab = _lab.get();
        std::set_terminate(cleanUpAndAbort);
        _lab->down();
        auto why = whyNotNow();
        if (why.isEmpty())
            why = _lab->up();
        if (!why.isEmpty()) {
            liveLab = nullptr;
            _lab.reset();
            QFAIL(qPrintable(QStringLiteral("the network lab did not come up: ") + why));
        }
        QCOMPARE(_lab->startHelper(), QString());
        qputenv("VANT_TUNNELD_SOCKET", QFile::encodeName(_lab->socketPath()));
        registerPlatformTunnelChannels();
    }

    void cleanupTestCase()
    {
        liveLab = nullptr;
        _lab.reset();
    }

    void connectPingAndDisconnect()
    {
        VpnService vpn(nullptr, shortDelay());
        awaitTask(vpn.initialize());
        QCOMPARE(vpn.state(), VpnConnectionState::disconnected);

        awaitTask(vpn.connect(clientConfig()), std::chrono::seconds(60));
        QCOMPARE(vpn.state(), VpnConnectionState::connected);

        // Only the peer's tunnel address answers: the reply came through WireGuard.
        const auto ping = run("ip", {"netns", "exec", clientNs, "ping", "-c", "2", "-i", "0.2", "-W", "3",
                                     _lab->serverTunnelAddress()});
        QVERIFY2(ping.exitCode == 0, ping.out.constData());

        // While up, the rewritten configuration, the record of the interface and the
        // protection's intent are the only files, root's alone.
        const auto files = QDir(_lab->stateDir()).entryInfoList(QDir::Files);
        QStringList names;
        for (const auto& file : files) {
            names.append(file.fileName());
            QCOMPARE(file.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), 0);
        }
        QCOMPARE(names, (QStringList{"protection.json", clientInterface + ".conf", clientInterface + ".owner"}));
        QVERIFY(wireguardGoFor(clientInterface));

        awaitTask(vpn.disconnect(), std::chrono::seconds(60));
        QCOMPARE(vpn.state(), VpnConnectionState::disconnected);
        verifyTornDown();
        vpn.dispose();
    }

    void refusesHooksAndRunsNothing()
    {
        const auto marker = QDir(_lab->dir()).filePath(QStringLiteral("hook-ran"));
        VpnService vpn(nullptr, shortDelay());
        awaitTask(vpn.initialize());
        QString code;
        try {
            awaitTask(vpn.connect(clientConfig("51820", "PostUp = touch " + marker)));
        } catch (const PlatformException& e) {
            code = e.code();
        }
        QCOMPARE(code, QStringLiteral("hooks_refused"));
        QCOMPARE(vpn.state(), VpnConnectionState::error);
        // The user reads the helper's own Russian refusal, which names the key.
        QVERIFY(vpn.errorMessage()->contains(QLatin1String("PostUp")));
        QVERIFY(!QFileInfo::exists(marker));
        QVERIFY(!_lab->clientInterfaceExists());
        QVERIFY(QDir(_lab->stateDir()).entryList(QDir::Files).isEmpty());
        vpn.dispose();
    }

    void refusesClientsOutsideTheGroup()
    {
        const auto* users = ::getgrnam("users");
        if (!users)
            QSKIP("no group \"users\" on this machine");
        const uid_t nobody = 65534;
        const gid_t nogroup = 65534;
        const auto path = _lab->socketPath();

        // The socket itself admits root and the group only.
        QVERIFY(probeAs(path, nobody, nogroup, {}).startsWith("connect failed"));
        const auto member = probeAs(path, nobody, nogroup, {users->gr_gid});
        QVERIFY2(member.contains("\"result\""), member.constData());

        // Even with the socket open to all, the helper checks who connects.
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0666), 0);
        const auto outsider = probeAs(path, nobody, nogroup, {});
        ::chmod(QFile::encodeName(path).constData(), 0660);
        QVERIFY2(outsider.contains("\"unauthorized\""), outsider.constData());
        // ... and tells how to get access.
        QVERIFY2(outsider.contains("sudo adduser $USER users"), outsider.constData());
        QVERIFY(!outsider.contains("\"result\""));
    }

    // The helper dies while the client waits for the first handshake: the client ends in
    // `error` with its text instead of hanging; a new helper reports the tunnel left behind
    // and the client takes it down.
    void helperKilledMidConnect()
    {
        bool killed = false;
        Delay killOnFirstPause = [this, &killed](std::chrono::milliseconds pause) {
            if (!killed) {
                killed = true;
                _lab->killHelper();
            }
            return timerDelay()(pause / 2);
        };
        VpnService vpn(nullptr, killOnFirstPause);
        awaitTask(vpn.initialize());
        // Nothing answers on this port, so the tunnel stays without a handshake.
        QVERIFY_THROWS_EXCEPTION(VpnStateException, awaitTask(vpn.connect(clientConfig("51999")), std::chrono::seconds(60)));
        QVERIFY(killed);
        QCOMPARE(vpn.state(), VpnConnectionState::error);
        QCOMPARE(vpn.errorMessage(), std::optional<QString>(QStringLiteral("Не удалось подключиться. Попробуйте еще раз.")));
        try {
            awaitTask(TunnelPlugin::instance().stage());
            QFAIL("the stage call succeeded without a helper");
        } catch (const PlatformException& error) {
            QCOMPARE(error.message(), tunnelwire::serviceNotRunningText());
        }

        QCOMPARE(_lab->startHelper(), QString());
        QCOMPARE(awaitTask(TunnelPlugin::instance().stage()).toString(), QStringLiteral("connecting"));
        awaitTask(vpn.disconnect(), std::chrono::seconds(60));
        QCOMPARE(vpn.state(), VpnConnectionState::disconnected);
        verifyTornDown();
        vpn.dispose();
    }
};

QTEST_GUILESS_MAIN(TunnelE2eTest)
#include "tunnel_e2e_test.moc"
