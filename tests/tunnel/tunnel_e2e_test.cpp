// End to end: the client's VpnService drives the real helper over its socket; the helper
// runs WireGuard in a network namespace of its own, talking to a WireGuard peer in a second
// namespace. Needs root and /dev/net/tun; every namespace and process is removed again,
// also when a check fails.

#include "platform/tunnel_channels.h"
#include "platform/tunnel_protocol.h"
#include "services/tunnel_plugin.h"
#include "services/vpn_service.h"
#include "support/await.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vant;
using vant::test::awaitTask;
using vant::test::spinUntil;

namespace {

const QString serverNs = QStringLiteral("vante2e-srv");
const QString clientNs = QStringLiteral("vante2e-cli");
const QString serverInterface = QStringLiteral("vante2esrv");  // not zavo0: wireguard-go's sockets are shared
const QString clientInterface = QString::fromLatin1(VpnService::interfaceName);
const QString serverVethAddress = QStringLiteral("10.231.9.1");
const QString serverTunnelAddress = QStringLiteral("10.77.9.1");

struct Run {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Test set-up commands (never the client's procedures): synchronous, bounded.
Run run(const QString& program, const QStringList& arguments, const QByteArray& input = {})
{
    QProcess process;
    process.start(program, arguments);
    Run result;
    if (!process.waitForStarted(5000))
        return result;
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(20000)) {
        process.kill();
        process.waitForFinished(2000);
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

bool ok(const QString& program, const QStringList& arguments)
{
    const auto result = run(program, arguments);
    if (result.exitCode != 0)
        qWarning("%s %s failed: %s", qPrintable(program), qPrintable(arguments.join(' ')), result.err.constData());
    return result.exitCode == 0;
}

bool processGone(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return true;
    // An exited child waiting to be reaped counts as gone.
    return status.readAll().contains("State:\tZ");
}

// The wireguard-go process serving `interface`, if one runs.
std::optional<qint64> wireguardGoFor(const QString& interface)
{
    const auto entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const auto& entry : entries) {
        bool numeric = false;
        const auto pid = entry.toLongLong(&numeric);
        if (!numeric || processGone(pid))
            continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!cmdline.open(QIODevice::ReadOnly))
            continue;
        const auto words = cmdline.readAll().split('\0');
        if (words.size() >= 2 && words[0].endsWith("wireguard-go") && words.contains(interface.toLatin1()))
            return pid;
    }
    return std::nullopt;
}

// Two namespaces joined by a veth pair, a WireGuard peer in one and the helper in the other.
class Lab {
public:
    ~Lab() { down(); }

    QString dir() const { return _dir.path(); }
    QString socketPath() const { return _dir.filePath(QStringLiteral("run/tunneld.sock")); }
    QString stateDir() const { return _dir.filePath(QStringLiteral("state")); }
    QString clientPrivateKey;
    QString serverPublicKey;

    // Empty on success, else why the lab could not be built.
    QString up()
    {
        down();
        if (!_dir.isValid())
            return QStringLiteral("no temporary directory");
        ::chmod(QFile::encodeName(_dir.path()).constData(), 0755);  // others reach the socket below it
        if (!ok("ip", {"netns", "add", serverNs}) || !ok("ip", {"netns", "add", clientNs}))
            return QStringLiteral("cannot create network namespaces here");
        _namespaces = true;
        const auto serverKey = run("wg", {"genkey"}).out.trimmed();
        const auto clientKey = run("wg", {"genkey"}).out.trimmed();
        serverPublicKey = QString::fromLatin1(run("wg", {"pubkey"}, serverKey).out.trimmed());
        const auto clientPublicKey = QString::fromLatin1(run("wg", {"pubkey"}, clientKey).out.trimmed());
        clientPrivateKey = QString::fromLatin1(clientKey);
        const auto keyFile = _dir.filePath(QStringLiteral("server.key"));
        {
            QFile file(keyFile);
            if (!file.open(QIODevice::WriteOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
                return QStringLiteral("cannot write the server key");
            file.write(serverKey + '\n');
        }
        const bool built =
            ok("ip", {"link", "add", "vante2e0", "netns", serverNs, "type", "veth", "peer", "name", "vante2e1",
                      "netns", clientNs})
            && ok("ip", {"-n", serverNs, "addr", "add", serverVethAddress + "/24", "dev", "vante2e0"})
            && ok("ip", {"-n", clientNs, "addr", "add", "10.231.9.2/24", "dev", "vante2e1"})
            && ok("ip", {"-n", serverNs, "link", "set", "vante2e0", "up"})
            && ok("ip", {"-n", clientNs, "link", "set", "vante2e1", "up"})
            && ok("ip", {"-n", clientNs, "link", "set", "lo", "up"})
            && ok("ip", {"netns", "exec", serverNs, "wireguard-go", serverInterface})
            && ok("ip", {"netns", "exec", serverNs, "wg", "set", serverInterface, "listen-port", "51820",
                         "private-key", keyFile, "peer", clientPublicKey, "allowed-ips", "10.77.9.2/32"})
            && ok("ip", {"-n", serverNs, "addr", "add", serverTunnelAddress + "/24", "dev", serverInterface})
            && ok("ip", {"-n", serverNs, "link", "set", serverInterface, "up"});
        return built ? QString() : QStringLiteral("cannot build the namespaces and the WireGuard peer");
    }

    QString startHelper()
    {
        stopHelper();
        QFile::remove(socketPath());  // left by a helper that was killed
        _helper = std::make_unique<QProcess>();
        _helper->setProcessChannelMode(QProcess::ForwardedChannels);
        // "ip netns exec" becomes the helper itself; it must not outlive this test.
        _helper->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        _helper->start("ip", {"netns", "exec", clientNs, QStringLiteral(VANT_TUNNELD_PATH), "--backend", "wireguard",
                              "--socket", socketPath(), "--state-dir", stateDir(), "--group", "users"});
        if (!_helper->waitForStarted(5000))
            return QStringLiteral("the helper did not start");
        if (!spinUntil([&] { return QFileInfo::exists(socketPath()); }, std::chrono::seconds(10)))
            return QStringLiteral("the helper did not open its socket");
        return {};
    }

    void killHelper()
    {
        if (_helper && _helper->state() != QProcess::NotRunning) {
            _helper->kill();
            _helper->waitForFinished(5000);
        }
    }

    void stopHelper()
    {
        if (_helper && _helper->state() != QProcess::NotRunning) {
            _helper->terminate();
            if (!_helper->waitForFinished(5000))
                killHelper();
        }
        _helper.reset();
    }

    bool clientInterfaceExists() const { return run("ip", {"-n", clientNs, "link", "show", clientInterface}).exitCode == 0; }

    void down()
    {
        stopHelper();
        // Every process in our namespaces goes (wireguard-go among them), then the namespaces.
        for (const auto& ns : {clientNs, serverNs}) {
            for (const auto& pid : run("ip", {"netns", "pids", ns}).out.split('\n')) {
                if (!pid.trimmed().isEmpty())
                    ::kill(pid.trimmed().toInt(), SIGKILL);
            }
            run("ip", {"netns", "del", ns});
        }
        for (const auto& interface : {clientInterface, serverInterface}) {
            if (!wireguardGoFor(interface))
                QFile::remove(QStringLiteral("/var/run/wireguard/%1.sock").arg(interface));
        }
        _namespaces = false;
    }

private:
    QTemporaryDir _dir;
    std::unique_ptr<QProcess> _helper;
    bool _namespaces = false;
};

// Connects to the helper's socket as another user and sends "stage"; answers the reply
// line, or "connect failed: <error>".
QByteArray probeAs(const QString& socketPath, uid_t uid, gid_t gid, std::vector<gid_t> groups)
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        QByteArray answer;
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
            answer = "cannot drop privileges";
        } else {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const auto path = QFile::encodeName(socketPath);
            std::strncpy(address.sun_path, path.constData(), sizeof address.sun_path - 1);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                answer = "connect failed: " + QByteArray(std::strerror(errno));
            } else {
                const auto request = tunnelwire::encodeRequest(1, QStringLiteral("stage"), QJsonValue::Null);
                [[maybe_unused]] auto written = ::write(fd, request.constData(), request.size());
                char buffer[4096];
                pollfd wait{fd, POLLIN, 0};
                while (!answer.contains('\n') && ::poll(&wait, 1, 5000) > 0) {
                    const auto count = ::read(fd, buffer, sizeof buffer);
                    if (count <= 0)
                        break;
                    answer.append(buffer, count);
                }
            }
        }
        [[maybe_unused]] auto written = ::write(pipeFds[1], answer.constData(), answer.size());
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    QByteArray answer;
    char buffer[4096];
    ssize_t count;
    while ((count = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
        answer.append(buffer, count);
    ::close(pipeFds[0]);
    ::waitpid(child, nullptr, 0);
    return answer.trimmed();
}

// The client's waits, shortened (real packets need real time, with room for a loaded machine).
Delay shortDelay()
{
    return [](std::chrono::milliseconds pause) { return timerDelay()(pause / 2); };
}

QString whyNotHere()
{
    if (::geteuid() != 0)
        return QStringLiteral("needs root (creates network namespaces and WireGuard interfaces)");
    if (!QFileInfo::exists(QStringLiteral("/dev/net/tun")))
        return QStringLiteral("needs /dev/net/tun");
    for (const auto* tool : {"ip", "wg", "wg-quick", "wireguard-go", "ping"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            return QStringLiteral("needs %1 (wireguard-tools, wireguard-go, iproute2, iputils-ping)").arg(tool);
    }
    return {};
}

// After the lab removed what an earlier, crashed run of this test left.
QString whyNotNow()
{
    if (QFileInfo::exists(QStringLiteral("/var/run/wireguard/%1.sock").arg(clientInterface))
        || run("ip", {"link", "show", clientInterface}).exitCode == 0)
        return QStringLiteral("a %1 tunnel already runs on this machine").arg(clientInterface);
    return {};
}

}  // namespace

// Also a test that ends in std::terminate leaves no namespace behind.
static Lab* liveLab = nullptr;

[[noreturn]] static void cleanUpAndAbort()
{
    if (auto* lab = std::exchange(liveLab, nullptr))
        lab->down();
    std::abort();
}

class TunnelE2eTest : public QObject {
    Q_OBJECT

    std::unique_ptr<Lab> _lab;

    QString clientConfig(const QString& endpointPort = QStringLiteral("51820"), const QString& extra = {}) const
    {
        return QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = 10.77.9.2/32\n%5\n\n[Peer]\nPublicKey = %2\n"
                              "AllowedIPs = %3/32\nEndpoint = %4:%6\nPersistentKeepalive = 25\n")
            .arg(_lab->clientPrivateKey, _lab->serverPublicKey, serverTunnelAddress, serverVethAddress, extra,
                 endpointPort);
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
        if (const auto why = whyNotHere(); !why.isEmpty())
            QSKIP(qPrintable(QStringLiteral("end-to-end tunnel test skipped: ") + why));
        _lab = std::make_unique<Lab>();
        liveLab = _lab.get();
        std::set_terminate(cleanUpAndAbort);
        _lab->down();
        auto why = whyNotNow();
        if (why.isEmpty())
            why = _lab->up();
        if (!why.isEmpty()) {
            liveLab = nullptr;
            _lab.reset();
            QSKIP(qPrintable(QStringLiteral("end-to-end tunnel test skipped: ") + why));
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
                                     serverTunnelAddress});
        QVERIFY2(ping.exitCode == 0, ping.out.constData());

        // While up, the rewritten configuration is the only file, root's alone.
        const auto files = QDir(_lab->stateDir()).entryInfoList(QDir::Files);
        QCOMPARE(files.size(), 1);
        QCOMPARE(files.first().permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), 0);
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
        QVERIFY_THROWS_EXCEPTION(PlatformException,
                                 awaitTask(vpn.connect(clientConfig("51820", "PostUp = touch " + marker))));
        QCOMPARE(vpn.state(), VpnConnectionState::error);
        QVERIFY(vpn.errorMessage()->contains(QLatin1String("hooks_refused")));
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
            QCOMPARE(error.message(), QStringLiteral("Служба VANT не запущена"));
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
