#pragma once

#include "link_monitor_linux.h"
#include "tunnel_backend.h"
#include "wireguard_uapi.h"

#include <memory>
#include <optional>
#include <utility>

namespace vant::tunneld {

class LinkMonitor;
class TunnelDns;

// WireGuard on Linux, from a configuration that the helper parsed and rewrote (no hooks
// survive the rewrite), with the kernel module when present and wireguard-go otherwise. A
// tunnel is brought up step by step (interface, rtnetlink, the control socket) and down by
// deleting its interface; a full tunnel's policy routing (rules, its own routing table, the
// device's firewall mark) is recorded in "<interface>.routing" and taken away by that record.
// A full tunnel that an older helper brought up with wg-quick (handed over on an upgrade)
// still goes down through wg-quick. DNS goes through TunnelDns (dns_linux.h), for either kind.
//
// An interface is the helper's own while "<interface>.owner" in the state directory names its
// index and the random mark the helper set as its alias when it made it; an incomplete record
// is nobody's, and anything else under the name is never touched.
// The kernel's link notifications tell when an interface goes away; handshakes are read from
// wireguard-go's control socket, or from `wg show` for the kernel module.
class WireGuardBackend : public TunnelBackend {
public:
    // `stateDirectory`: root-owned, mode 0700; holds "<interface>.conf" while a tunnel is up.
    explicit WireGuardBackend(QString stateDirectory);
    ~WireGuardBackend() override;
    QString name() const override;
    QCoro::Task<void> up(QString interfaceName, TunnelConfig config, std::shared_ptr<Cancellation> cancellation,
                         std::chrono::milliseconds limit) override;
    QCoro::Task<void> down(QString interfaceName) override;
    Presence presence(const QString& interfaceName) override;
    QCoro::Task<PeerStatus> peerStatus(QString interfaceName) override;
    QStringList leftovers() const override;
    std::optional<TunnelConfig> keptConfig(const QString& interfaceName) const override;
    void watchUplink(bool on) override;

    QString configPath(const QString& interfaceName) const;

private:
    QString _ownerPath(const QString& interfaceName) const;
    // The complete ownership record of the name, if there is one: index and mark.
    std::optional<std::pair<int, QString>> _record(const QString& interfaceName) const;
    // The index of the interface the helper made for the name (whatever it is called now),
    // none when it is gone or was never made. Throws ProbeError.
    std::optional<int> _ownIndex(const QString& interfaceName) const;
    // Marks the interface just made with `mark` (its alias) and records it as the helper's own.
    bool _claim(const QString& interfaceName, int index, const QString& mark);
    bool _madeByWgQuick(const QString& interfaceName) const;
    QString _routingPath(const QString& interfaceName) const;
    bool _recordPolicyRouting(const QString& interfaceName, const TunnelConfig& config);
    bool _removePolicyRouting(const QString& interfaceName);
    // `started` learns wireguard-go's process id once it is ready.
    QCoro::Task<ProcessResult> _startWireguardGo(QString interfaceName, std::shared_ptr<Cancellation> cancellation,
                                                 std::chrono::milliseconds limit, qint64* started);
    // `userMessage` learns why the start failed when the user can do something about it.
    QCoro::Task<ProcessResult> _upDirect(QString interfaceName, TunnelConfig config,
                                         std::shared_ptr<Cancellation> cancellation, std::chrono::milliseconds limit,
                                         QString mark, QString* userMessage);
    void _forget(const QString& interfaceName);
    QCoro::Task<void> _removeFullTunnelRouting(QString interfaceName);

    QString _stateDirectory;
    std::unique_ptr<LinkMonitor> _monitor;
    std::unique_ptr<TunnelDns> _dns;
};

// What a tunnel's interface gets: its addresses, its MTU (1420 unless the configuration
// says), one route per allowed range (a range of length 0 in the tunnel's own table).
InterfaceSetup interfaceSetup(const TunnelConfig& config);

}  // namespace vant::tunneld
