#pragma once

#include "process_runner.h"
#include "tunnel_config.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace vant::tunneld {

// A failure of the system work behind a tunnel (bringing it up or down). `message` is
// for the user; details go to the helper's own log.
class BackendError : public std::runtime_error {
public:
    explicit BackendError(QString message_)
        : std::runtime_error(message_.toStdString()), message(std::move(message_))
    {
    }
    QString message;
};

// The system could not be asked (out of descriptors, a tool missing...): the state of the
// tunnel is unknown, which is never the same as "down".
class ProbeError : public BackendError {
public:
    using BackendError::BackendError;
};

// What exists under an interface name: nothing, a tunnel this helper made, or something else
// (which the helper never touches).
enum class Presence { absent, own, foreign };

// The peer side of a tunnel: the latest handshake of any peer (milliseconds since the epoch,
// 0 before the first) and the bytes moved so far.
struct PeerStatus {
    qint64 latestHandshakeMs = 0;
    quint64 receivedBytes = 0;
    quint64 sentBytes = 0;
};

// The tunnel driver: the operating-system side of a tunnel (bring-up, tear-down, what exists,
// the peer's status, and the events of its interface and the uplink). The Linux one drives
// WireGuard (wireguard_linux.cpp), the simulated one stands in for it in tests; another system
// implements the same operations.
class TunnelBackend {
public:
    virtual ~TunnelBackend() = default;
    // A short name for the log ("wireguard", "simulated").
    virtual QString name() const = 0;
    // Creates and configures the interface (addresses, routes, DNS) and records it as the
    // helper's own. Throws BackendError; on failure or cancellation nothing of the interface
    // is left behind. Bounded by `limit` (the clean-up after a failure comes on top).
    virtual QCoro::Task<void> up(QString interfaceName, TunnelConfig config, std::shared_ptr<Cancellation> cancellation,
                                 std::chrono::milliseconds limit) = 0;
    // Removes the helper's own interface and everything `up` set, and forgets it; another
    // interface under the name is left alone. Completes only when the helper's interface is
    // verifiably gone, else throws BackendError.
    virtual QCoro::Task<void> down(QString interfaceName) = 0;
    // Answers at once from the system (no child process). Throws ProbeError.
    virtual Presence presence(const QString& interfaceName) = 0;
    // Throws ProbeError.
    virtual QCoro::Task<PeerStatus> peerStatus(QString interfaceName) = 0;
    // Names of the helper's own tunnels that an earlier run may have left (up or not).
    virtual QStringList leftovers() const = 0;
    // The configuration of the helper's own tunnel under the name, as the backend keeps it
    // while the tunnel is up (root's alone), read back for a helper that took the tunnel over;
    // DNS is not part of it. None when there is none, or it cannot be read.
    virtual std::optional<TunnelConfig> keptConfig(const QString& interfaceName) const
    {
        Q_UNUSED(interfaceName);
        return std::nullopt;
    }
    // While on, the uplink's changes are told (see onUplinkChanged); off, nothing wakes for them.
    virtual void watchUplink(bool on) { Q_UNUSED(on); }

    // `handler` learns of each interface that disappears (for any reason, at any time).
    void onInterfaceGone(std::function<void(const QString&)> handler) { _interfaceGone = std::move(handler); }
    // `handler` learns of each of the helper's interfaces that is set down outside the helper.
    void onInterfaceSetDown(std::function<void(const QString&)> handler) { _interfaceSetDown = std::move(handler); }
    // `handler` learns that the uplink changed: an address of it or a default route of the main
    // table came or went (the helper's own interfaces never count). Bursts come as they are.
    void onUplinkChanged(std::function<void()> handler) { _uplinkChanged = std::move(handler); }

protected:
    void interfaceGone(const QString& interfaceName)
    {
        if (_interfaceGone)
            _interfaceGone(interfaceName);
    }
    void interfaceSetDown(const QString& interfaceName)
    {
        if (_interfaceSetDown)
            _interfaceSetDown(interfaceName);
    }
    void uplinkChanged()
    {
        if (_uplinkChanged)
            _uplinkChanged();
    }

private:
    std::function<void(const QString&)> _interfaceGone;
    std::function<void(const QString&)> _interfaceSetDown;
    std::function<void()> _uplinkChanged;
};

// The system's own driver ("wireguard"), keeping what it must remember in `stateDirectory`
// (the helper's alone).
std::unique_ptr<TunnelBackend> makeSystemBackend(const QString& stateDirectory);

}  // namespace vant::tunneld
