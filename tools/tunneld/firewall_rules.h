#pragma once

#include "tunnel_config.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace vant::tunneld {

// The helper's one nftables table. Nothing else is ever created or deleted by the helper.
inline constexpr auto firewallTableFamily = "inet";
inline constexpr auto firewallTableName = "vant";

// What the rules protect: one tunnel, as the helper kept its configuration.
struct FirewallPlan {
    struct Endpoint {
        std::optional<QString> address;  // a literal address; none for a name (the mark alone then)
        bool ipv6 = false;
        int port = 0;
    };
    QString interfaceName;
    bool fullTunnel = false;
    quint32 mark = tunnelFirewallMark;  // wg-quick may have taken another for a full tunnel
    QList<Endpoint> endpoints;
    QStringList dnsServers;    // literal addresses
    QStringList allowedRanges;  // CIDR texts (a split tunnel's ranges)
    QStringList tunnelAddresses;  // a full tunnel's own addresses (without prefix)
};

FirewallPlan firewallPlan(const QString& interfaceName, const TunnelConfig& config);

// The whole table, as `nft list table inet vant` prints it back.
//
// Full tunnel: out only through the tunnel and loopback; to the endpoints only with the
// tunnel's mark; DNS (when the configuration names servers) only to them through the tunnel;
// DHCPv4/v6 and the neighbour/router messages of the uplink; everything else rejected on the
// way out and dropped on the way in. Packets to the tunnel's addresses that arrive on another
// interface (and not from this machine) are dropped, and the tunnel's UDP keeps its mark
// through conntrack on the way back in (what the policy routing needs).
// Split tunnel: packets to the allowed ranges leave only through the tunnel; the rest is
// untouched. The ranges are one set per family, whatever their number.
QString renderFirewallTable(const FirewallPlan& plan);

// One transaction that replaces the table whole (created if missing, emptied, filled).
QString renderFirewallReplace(const FirewallPlan& plan);
// One transaction that removes the table (and succeeds when there is none).
QString renderFirewallRemove();

}  // namespace vant::tunneld
