/*
 * Builds a throwaway WireGuard test bed on the local machine by running command line tools one
 * after the other, and runs the tunnel helper in it. A lab first takes the machine-wide lock in
 * its constructor; up() then clears leftovers, creates two namespaces and configures the server
 * peer, and startHelper() launches the helper in the client namespace. A recorded lock failure
 * makes up() refuse and keeps down() away from the namespaces. down() is the shared way back:
 * up(), the destructor and the terminate handler call it, so it has to work on a lab that is
 * complete, half built or absent.
 */
#include "netns_lab.h"

#include "tunnelwire/tunnel_protocol.h"
#include "support/await.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QStandardPaths>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <grp.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

namespace vant::test {

// A program that does not start within 5 s or finish within 20 s yields the default Run: exit code
// -1 and empty output, even if it had printed something.
Run run(const QString& program, const QStringList& arguments, const QByteArray& input)
{
    QProcess process;
    process.start(program, arguments);
    Run result;
    if (!process.waitForStarted(5000))
        return result;
    process.write(input);
    // Tools that read standard input to its end, such as "wg pubkey", finish only once this end is
    // closed.
    process.closeWriteChannel();
    if (!process.waitForFinished(20000)) {
        process.kill();
        process.waitForFinished(2000);
        return result;
    }
    // QProcess's exit code means something only after a normal exit, so death by a signal is
    // mapped to -1 and cannot pass for success.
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

namespace {

// A pid that no longer exists has no status file, so failing to open it also answers true.
bool processGone(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return true;
    // An exited child waiting to be reaped counts as gone.
    return status.readAll().contains("State:\tZ");
}

}  // namespace

// Scans /proc and answers the first match. The command line is NUL-separated, so
// "wireguard-go\0zavo0\0" splits into "wireguard-go", "zavo0" and an empty word. The interface
// must equal a whole word: looking for "wg1" does not find a process serving "wg10".
std::optional<qint64> wireguardGoFor(const QString& interface)
{
    const auto entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const auto& entry : entries) {
        bool numeric = false;
        const auto pid = entry.toLongLong(&numeric);
        // /proc also holds names that are not processes, such as "self" and "sys"; a process may
        // also end between the listing and this check.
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

QString missingCapability()
{
    if (::geteuid() != 0)
        return QStringLiteral("needs root (creates network namespaces and WireGuard interfaces)");
    if (!QFileInfo::exists(QStringLiteral("/dev/net/tun")))
        return QStringLiteral("needs /dev/net/tun");
    return {};
}

// Looks the tools up in PATH and names just the first one that is missing.
QString whyNotHere()
{
    for (const auto* tool : {"ip", "wg", "wg-quick", "wireguard-go", "ping"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            return QStringLiteral("needs %1 (wireguard-tools, wireguard-go, iproute2, iputils-ping)").arg(tool);
    }
    return {};
}

namespace {

constexpr auto machineLockPath = "/tmp/vant-net.lock";
constexpr int machineLockWaitSeconds = 240;

}  // namespace

// Ends in one of three states: the lock held through _lockFd; no descriptor and no failure, when
// the surrounding run holds the lock; or _lockFailure set and _lockFd at -1. The constructor does
// not throw for a missing lock, so callers have to look at lockFailure() or the result of up().
NetnsLab::NetnsLab(LabNames names) : _names(std::move(names))
{
    if (qgetenv("VANT_NET_LOCKED") == "1")
        return;  // the whole run holds it
    // A flock belongs to the open file description, which inherited descriptors share. Without
    // O_CLOEXEC a program started by the lab could keep the lock held after the lab has closed its
    // own descriptor.
    _lockFd = ::open(machineLockPath, O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (_lockFd < 0) {
        _lockFailure = QStringLiteral("cannot open %1: %2").arg(QLatin1String(machineLockPath),
                                                                QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    bool said = false;
    // Tries every 100 ms, so 240 s make 2400 tries. LOCK_NB keeps each try from blocking, which is
    // what bounds the wait.
    for (int tries = 0; tries < machineLockWaitSeconds * 10; ++tries) {
        if (::flock(_lockFd, LOCK_EX | LOCK_NB) == 0)
            return;
        // Only a lock held elsewhere or an interrupting signal is worth another try; waiting does
        // not cure other errors.
        if (errno != EWOULDBLOCK && errno != EINTR)
            break;
        if (!said) {
            qInfo("another tunnel test or the benchmark runs on this machine; waiting for %s", machineLockPath);
            said = true;
        }
        ::usleep(100 * 1000);
    }
    _lockFailure = QStringLiteral("another tunnel run held %1 for %2 s").arg(QLatin1String(machineLockPath))
                       .arg(machineLockWaitSeconds);
    ::close(_lockFd);
    _lockFd = -1;
}

// The namespaces go before the lock does, or the next run could get the lock and meet this lab's
// names half removed. The temporary directory goes last, as a member, when the helper using it has
// stopped.
NetnsLab::~NetnsLab()
{
    down();
    if (_lockFd >= 0)
        ::close(_lockFd);  // releases the lock
}

QString NetnsLab::socketPath() const
{
    return _dir.filePath(QStringLiteral("run/tunneld.sock"));
}

QString NetnsLab::stateDir() const
{
    return _dir.filePath(QStringLiteral("state"));
}

QString NetnsLab::serverVethAddress() const
{
    return QStringLiteral("10.231.%1.1").arg(_names.subnet);
}

QString NetnsLab::clientVethAddress() const
{
    return QStringLiteral("10.231.%1.2").arg(_names.subnet);
}

QString NetnsLab::serverTunnelAddress() const
{
    return QStringLiteral("10.77.%1.1").arg(_names.subnet);
}

QString NetnsLab::clientTunnelAddress() const
{
    return QStringLiteral("10.77.%1.2").arg(_names.subnet);
}

// Stops at the first failure and leaves what was already built; down() or the destructor clears
// it.
QString NetnsLab::up()
{
    if (!_lockFailure.isEmpty())
        return _lockFailure;
    // An interrupted run with the same names may have left its namespaces behind, and "ip netns
    // add" fails on a name that exists.
    down();
    if (!_dir.isValid())
        return QStringLiteral("no temporary directory");
    ::chmod(QFile::encodeName(_dir.path()).constData(), 0755);  // others reach the socket below it
    // Network namespaces do not separate the file system, so equal interface names share one
    // control socket path. down() has just removed the socket if no wireguard-go process names
    // this interface; one still here is taken as in use.
    if (QFileInfo::exists(QStringLiteral("/var/run/wireguard/%1.sock").arg(_names.clientInterface)))
        return QStringLiteral("a %1 tunnel already runs on this machine").arg(_names.clientInterface);
    if (!ok("ip", {"netns", "add", _names.serverNs}) || !ok("ip", {"netns", "add", _names.clientNs}))
        return QStringLiteral("cannot create network namespaces here");
    const auto serverKey = run("wg", {"genkey"}).out.trimmed();
    const auto clientKey = run("wg", {"genkey"}).out.trimmed();
    serverPublicKey = QString::fromLatin1(run("wg", {"pubkey"}, serverKey).out.trimmed());
    const auto clientPublicKey = QString::fromLatin1(run("wg", {"pubkey"}, clientKey).out.trimmed());
    clientPrivateKey = QString::fromLatin1(clientKey);
    // "wg set" takes the private key as a file name, not as a value.
    const auto keyFile = _dir.filePath(QStringLiteral("server.key"));
    {
        // The block closes the file, which flushes the buffered key to disk before "wg set" reads
        // it.
        QFile file(keyFile);
        if (!file.open(QIODevice::WriteOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
            return QStringLiteral("cannot write the server key");
        file.write(serverKey + '\n');
    }
    const auto veth0 = _names.vethPrefix + "0";
    const auto veth1 = _names.vethPrefix + "1";
    const auto& srv = _names.serverNs;
    const auto& cli = _names.clientNs;
    const bool built =
        ok("ip", {"link", "add", veth0, "netns", srv, "type", "veth", "peer", "name", veth1, "netns", cli})
        && ok("ip", {"-n", srv, "addr", "add", serverVethAddress() + "/24", "dev", veth0})
        && ok("ip", {"-n", cli, "addr", "add", clientVethAddress() + "/24", "dev", veth1})
        && ok("ip", {"-n", srv, "link", "set", veth0, "up"}) && ok("ip", {"-n", cli, "link", "set", veth1, "up"})
        && ok("ip", {"-n", cli, "link", "set", "lo", "up"})
        && ok("ip", {"netns", "exec", srv, "wireguard-go", _names.serverInterface})
        && ok("ip", {"netns", "exec", srv, "wg", "set", _names.serverInterface, "listen-port", "51820", "private-key",
                     keyFile, "peer", clientPublicKey, "allowed-ips", clientTunnelAddress() + "/32"})
        && ok("ip", {"-n", srv, "addr", "add", serverTunnelAddress() + "/24", "dev", _names.serverInterface})
        && ok("ip", {"-n", srv, "link", "set", _names.serverInterface, "up"});
    return built ? QString() : QStringLiteral("cannot build the namespaces and the WireGuard peer");
}

namespace {

// Not an owner. A terminate handler takes no arguments, so it finds the lab here; there is room
// for one, and a later openLab() replaces it.
NetnsLab* openedLab = nullptr;

// std::terminate does not promise to unwind the stack, so the lab's destructor may not run and the
// namespaces would outlive the process. The pointer is cleared before down(), so that a second
// entry does not start the teardown again.
[[noreturn]] void takeLabDownAndAbort()
{
    if (auto* lab = std::exchange(openedLab, nullptr))
        lab->down();
    std::abort();
}

}  // namespace

// The caller owns the lab, but openedLab goes on pointing at it. forgetLab() has to come before
// its destruction, or a later std::terminate would call down() on a dead object.
std::unique_ptr<NetnsLab> openLab(const LabNames& names, QString* why)
{
    auto lab = std::make_unique<NetnsLab>(names);
    *why = lab->lockFailure();
    if (!why->isEmpty())
        return nullptr;
    // Registered before up(), so that a terminate during the build also clears a half-built lab.
    openedLab = lab.get();
    std::set_terminate(takeLabDownAndAbort);
    *why = lab->up();
    if (!why->isEmpty()) {
        // The unique_ptr destroys the lab on return, so the handler must lose its pointer first.
        openedLab = nullptr;
        *why = QStringLiteral("the network lab did not come up: ") + *why;
        return nullptr;
    }
    return lab;
}

void forgetLab()
{
    openedLab = nullptr;
}

// Replaces a helper that still runs and returns only when the new one accepts connections, so a
// test may connect right after an empty answer.
QString NetnsLab::startHelper(std::optional<int> descriptorLimit, const QStringList& extraArguments)
{
    stopHelper();
    // bind() fails on a Unix socket path where a file already exists.
    QFile::remove(socketPath());  // left by a helper that was killed
    _helper = std::make_unique<QProcess>();
    _helper->setProcessChannelMode(QProcess::ForwardedChannels);
    // "ip netns exec" becomes the helper itself; it must not outlive this test.
    const int limit = descriptorLimit.value_or(0);
    // Runs in the child between fork and exec, where only async-signal-safe calls are allowed; the
    // limit is therefore worked out beforehand and captured by value. The death signal is kept
    // across exec and fires when the thread that started the child ends, so that thread has to
    // last as long as the helper.
    _helper->setChildProcessModifier([limit] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (limit > 0) {
            rlimit lowered{rlim_t(limit), rlim_t(limit)};
            ::setrlimit(RLIMIT_NOFILE, &lowered);
        }
    });
#ifdef __SANITIZE_ADDRESS__
    // Memory is measured as it would be without the sanitizer's quarantine of freed blocks.
    auto environment = QProcessEnvironment::systemEnvironment();
    // Appended, so options already set in the environment stay in force beside this one.
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
                       environment.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":quarantine_size_mb=1"));
    _helper->setProcessEnvironment(environment);
#endif
    _helper->start("ip", QStringList{"netns", "exec", _names.clientNs,
                                     qEnvironmentVariable("VANT_TUNNELD", QStringLiteral(VANT_TUNNELD_PATH)), "--backend",
                                     "wireguard", "--socket", socketPath(), "--state-dir", stateDir(), "--group", "users"}
                             + extraArguments);
    if (!_helper->waitForStarted(5000))
        return QStringLiteral("the helper did not start");
    // The socket file is there from bind() on, but refuses connections until listen():
    // wait until it accepts one.
    if (!spinUntil(
            [&] {
                QLocalSocket probe;
                probe.connectToServer(socketPath());
                return probe.state() == QLocalSocket::ConnectedState;
            },
            std::chrono::seconds(10)))
        return QStringLiteral("the helper did not open its socket");
    return {};
}

// Keeps the QProcess object, so stopHelper() or waitHelper() can still be called; they then answer
// -1, since a kill is not a normal exit.
void NetnsLab::killHelper()
{
    if (_helper && _helper->state() != QProcess::NotRunning) {
        _helper->kill();
        _helper->waitForFinished(5000);
    }
}

// A helper that had already ended by itself with code 3 answers 3; one that ignores SIGTERM for 25
// s is killed and answers -1. The process object is dropped, so a second call answers -1 too.
int NetnsLab::stopHelper()
{
    int code = -1;
    if (_helper && _helper->state() != QProcess::NotRunning) {
        _helper->terminate();
        if (!_helper->waitForFinished(25000))
            killHelper();
        else if (_helper->exitStatus() == QProcess::NormalExit)
            code = _helper->exitCode();
    } else if (_helper && _helper->exitStatus() == QProcess::NormalExit) {
        code = _helper->exitCode();
    }
    _helper.reset();
    return code;
}

int NetnsLab::waitHelper(int milliseconds)
{
    int code = -1;
    // waitForFinished() is false both on a timeout and for a process that has already ended; the
    // state tells them apart, so an early exit still gives its code.
    if (_helper && !_helper->waitForFinished(milliseconds) && _helper->state() != QProcess::NotRunning)
        killHelper();
    else if (_helper && _helper->exitStatus() == QProcess::NormalExit)
        code = _helper->exitCode();
    _helper.reset();
    return code;
}

// exec keeps the pid, so the one QProcess started as "ip" is the helper's own and suits
// residentKiB().
qint64 NetnsLab::helperPid() const
{
    return _helper ? _helper->processId() : 0;
}

bool NetnsLab::helperRunning() const
{
    return _helper && _helper->state() == QProcess::Running;
}

// Uses run() instead of ok() because a missing interface is an ordinary answer here and deserves
// no warning.
bool NetnsLab::clientInterfaceExists() const
{
    return run("ip", {"-n", _names.clientNs, "link", "show", _names.clientInterface}).exitCode == 0;
}

QString NetnsLab::clientConfig(const QString& endpointPort, const QString& extra) const
{
    return QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = %7/32\n%5\n\n[Peer]\nPublicKey = %2\n"
                          "AllowedIPs = %3/32\nEndpoint = %4:%6\nPersistentKeepalive = 25\n")
        .arg(clientPrivateKey, serverPublicKey, serverTunnelAddress(), serverVethAddress(), extra, endpointPort,
             clientTunnelAddress());
}

// May be called repeatedly: namespaces that do not exist list no processes, and the failing
// commands are ignored. The helper is this object's own child, so it is stopped even without the
// lock.
void NetnsLab::down()
{
    stopHelper();
    if (!_lockFailure.isEmpty())
        return;
    // Every process in our namespaces goes (wireguard-go among them), then the namespaces.
    for (const auto& ns : {_names.clientNs, _names.serverNs}) {
        for (const auto& pid : run("ip", {"netns", "pids", ns}).out.split('\n')) {
            // The output ends in a newline, so the last piece is empty and would convert to 0;
            // kill(0, SIGKILL) would hit the test's own process group.
            if (!pid.trimmed().isEmpty())
                ::kill(pid.trimmed().toInt(), SIGKILL);
        }
        // Deleting a namespace only removes its name while a process still lives in it, hence the
        // kills first.
        run("ip", {"netns", "del", ns});
    }
    for (const auto& interface : {_names.clientInterface, _names.serverInterface}) {
        // A wireguard-go ended by SIGKILL cannot remove its control socket. The file stays if a
        // live process still names the interface.
        if (!wireguardGoFor(interface))
            QFile::remove(QStringLiteral("/var/run/wireguard/%1.sock").arg(interface));
    }
}

// Works in a forked child because giving up root cannot be undone in the test process. The child
// sends its answer back through a pipe; the answer is empty when the helper sends nothing within 5
// s.
QByteArray probeAs(const QString& socketPath, uid_t uid, gid_t gid, std::vector<gid_t> groups)
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        QByteArray answer;
        // The user id goes last: setting the groups needs the privilege that setuid() gives away.
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
            answer = "cannot drop privileges";
        } else {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const auto path = QFile::encodeName(socketPath);
            // One byte less than the field is copied into the zeroed address, which keeps the
            // terminating NUL.
            std::strncpy(address.sun_path, path.constData(), sizeof address.sun_path - 1);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                answer = "connect failed: " + QByteArray(std::strerror(errno));
            } else {
                const auto request = tunnelwire::encodeRequest(1, QStringLiteral("stage"), QJsonValue::Null);
                [[maybe_unused]] auto written = ::write(fd, request.constData(), request.size());
                char buffer[4096];
                pollfd wait{fd, POLLIN, 0};
                // A stream may deliver the reply in pieces, so reading goes on to the newline, a
                // closed connection or 5 s of silence.
                while (!answer.contains('\n') && ::poll(&wait, 1, 5000) > 0) {
                    const auto count = ::read(fd, buffer, sizeof buffer);
                    if (count <= 0)
                        break;
                    answer.append(buffer, count);
                }
            }
        }
        // _exit() follows so that the child does not run the exit handlers and static destructors
        // it copied from the test process.
        [[maybe_unused]] auto written = ::write(pipeFds[1], answer.constData(), answer.size());
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    // read() reports the end only when no write end is open: the parent's was closed just above,
    // the child's closes with its exit.
    QByteArray answer;
    char buffer[4096];
    ssize_t count;
    while ((count = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
        answer.append(buffer, count);
    ::close(pipeFds[0]);
    ::waitpid(child, nullptr, 0);
    return answer.trimmed();
}

qint64 residentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const auto& line : status.readAll().split('\n')) {
        // From "VmRSS:\t   5120 kB" the text after the colon trims to "5120 kB", and its first
        // word gives 5120.
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return 0;
}

}  // namespace vant::test
