#pragma once

// Two network namespaces joined by a veth pair: a WireGuard peer (wireguard-go) in one, the
// tunnel helper with the real WireGuard backend in the other. Everything the lab makes is
// inside namespaces it creates; traffic only flows between them. Needs root and /dev/net/tun.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <optional>
#include <vector>

#include <sys/types.h>

namespace vant::test {

struct Run {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Test set-up commands (never the client's procedures): synchronous, bounded.
Run run(const QString& program, const QStringList& arguments, const QByteArray& input = {});
bool ok(const QString& program, const QStringList& arguments);

// The wireguard-go process serving `interface`, if one runs.
std::optional<qint64> wireguardGoFor(const QString& interface);

// What this machine lacks for real-WireGuard tests: root or /dev/net/tun (empty when it has
// both). Only then may they skip; where the capability exists, anything else that keeps a lab
// from running is a failure.
QString missingCapability();
// Why real-WireGuard tests cannot run on a machine that has the capability: a tool missing
// (scripts/deps installs them). Empty when they can.
QString whyNotHere();

// Names that keep one lab apart from every other test's.
struct LabNames {
    QString serverNs;
    QString clientNs;
    QString serverInterface;  // the peer's WireGuard interface
    QString clientInterface;  // the helper's tunnel
    QString vethPrefix;       // "<prefix>0" and "<prefix>1"
    int subnet = 9;           // 10.231.<subnet>.0/24 on the veth, 10.77.<subnet>.0/24 in the tunnel
};

// A lab holds the machine's lock of tunnel runs (/tmp/vant-net.lock, as scripts/lib/net-lock)
// from its construction to its end, unless its process runs under that lock already
// (VANT_NET_LOCKED=1): another clone's tests or the benchmark use the same wireguard-go control
// sockets and would take this lab's namespaces down. It waits for the lock for a bounded time.
class NetnsLab {
public:
    explicit NetnsLab(LabNames names);
    ~NetnsLab();

    const LabNames& names() const { return _names; }
    // Why the machine's lock was not had (empty when it is held, or held by the whole run).
    QString lockFailure() const { return _lockFailure; }
    QString dir() const { return _dir.path(); }
    QString socketPath() const;
    QString stateDir() const;
    QString serverVethAddress() const;
    QString clientVethAddress() const;
    // The client namespace's side of the veth pair: its uplink.
    QString clientUplink() const { return _names.vethPrefix + QStringLiteral("1"); }
    QString serverTunnelAddress() const;
    QString clientTunnelAddress() const;
    QString clientPrivateKey;
    QString serverPublicKey;

    // Empty on success, else why the lab could not be built (also: the lock was not had).
    QString up();
    // The helper inside the client namespace (the one built with the tests, or $VANT_TUNNELD);
    // `descriptorLimit` lowers its `ulimit -n`; `extraArguments` go on its command line (its
    // shortened timings).
    QString startHelper(std::optional<int> descriptorLimit = std::nullopt, const QStringList& extraArguments = {});
    void killHelper();
    // SIGTERM and wait; answers the exit code (or -1).
    int stopHelper();
    // Waits for the helper to end by itself (killed when it does not); answers the exit code (or -1).
    int waitHelper(int milliseconds = 25000);
    qint64 helperPid() const;
    bool helperRunning() const;

    bool clientInterfaceExists() const;
    // A WireGuard configuration for the helper's side.
    QString clientConfig(const QString& endpointPort = QStringLiteral("51820"), const QString& extra = {}) const;
    // Removes everything: processes in the namespaces, the namespaces, stale sockets. Without
    // the lock it touches nothing: the namespaces by these names may be another run's.
    void down();

private:
    LabNames _names;
    int _lockFd = -1;
    QString _lockFailure;
    QTemporaryDir _dir;
    std::unique_ptr<QProcess> _helper;
};

// A test's lab: built (the machine's lock, the namespaces, the peer), and taken down even when
// the test ends in std::terminate. None, with `why` said, when it could not be built.
std::unique_ptr<NetnsLab> openLab(const LabNames& names, QString* why);
// The lab is about to go: std::terminate no longer takes it down.
void forgetLab();

// Connects to the helper's socket as another user and sends "stage"; answers the reply
// line, or "connect failed: <error>".
QByteArray probeAs(const QString& socketPath, uid_t uid, gid_t gid, std::vector<gid_t> groups);

// Resident memory of a process in KiB (0 when unknown).
qint64 residentKiB(qint64 pid);

}  // namespace vant::test
