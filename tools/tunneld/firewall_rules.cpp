#include "firewall_rules.h"

#include <QHostAddress>

#include <algorithm>
#include <vector>

namespace vant::tunneld {

using namespace Qt::Literals::StringLiterals;

namespace {

bool isIpv6(const QString& text)
{
    return text.contains(u':');
}

QString markText(quint32 mark)
{
    return u"0x%1"_s.arg(mark, 8, 16, QLatin1Char('0'));
}

// An address or range as the kernel orders set elements: by address, then prefix.
QByteArray orderKey(const QString& element)
{
    const auto parsed = element.contains(u'/') ? QHostAddress::parseSubnet(element)
                                               : std::pair<QHostAddress, int>(QHostAddress(element), 128);
    const auto& address = parsed.first;
    QByteArray key;
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        const quint32 value = address.toIPv4Address();
        for (int shift = 24; shift >= 0; shift -= 8)
            key.append(char(value >> shift));
    } else {
        const auto value = address.toIPv6Address();
        key.append(reinterpret_cast<const char*>(value.c), 16);
    }
    key.append(char(parsed.second));
    return key;
}

// "{ a, b }" as nft prints a set (in the kernel's order; a range inside another of the list
// is left out, as the kernel refuses overlapping elements; a single address without its
// prefix), or the one element alone. Sorted once and swept once: ten thousand ranges cost
// no more than sorting them.
QString setOf(const QStringList& elements)
{
    struct Element {
        QString text;
        QByteArray key;
        std::pair<QHostAddress, int> subnet;
    };
    std::vector<Element> sorted;
    sorted.reserve(size_t(elements.size()));
    for (const auto& element : elements) {
        auto subnet = element.contains(u'/') ? QHostAddress::parseSubnet(element)
                                             : std::pair<QHostAddress, int>(QHostAddress(element), -1);
        sorted.push_back({element, orderKey(element), std::move(subnet)});
    }
    std::sort(sorted.begin(), sorted.end(), [](const Element& a, const Element& b) { return a.key < b.key; });
    // Ranges nest or are apart: in this order one inside an earlier range is inside the last
    // one kept.
    QStringList kept;
    const Element* last = nullptr;
    for (const auto& element : sorted) {
        if (last && last->key == element.key)
            continue;
        if (last && !last->subnet.first.isNull() && last->subnet.second >= 0 && !element.subnet.first.isNull()
            && element.subnet.first.isInSubnet(last->subnet))
            continue;
        last = &element;
        const auto full = element.subnet.first.protocol() == QAbstractSocket::IPv4Protocol ? 32 : 128;
        kept.append(element.subnet.second == full ? element.subnet.first.toString() : element.text);
    }
    if (kept.size() == 1)
        return kept.first();
    return u"{ "_s + kept.join(u", "_s) + u" }"_s;
}

QString rejectRules(const QString& prefix)
{
    return u"\t\t%1meta l4proto tcp reject with tcp reset\n\t\t%1reject with icmpx admin-prohibited\n"_s.arg(prefix);
}

}  // namespace

FirewallPlan firewallPlan(const QString& interfaceName, const TunnelConfig& config)
{
    FirewallPlan plan;
    plan.interfaceName = interfaceName;
    for (const auto& peer : config.peers) {
        for (const auto& range : peer.allowedIps) {
            if (range.endsWith(u"/0"_s))
                plan.fullTunnel = true;
            if (!plan.allowedRanges.contains(range))
                plan.allowedRanges.append(range);
        }
        if (!peer.endpoint)
            continue;
        const auto colon = peer.endpoint->lastIndexOf(u':');
        auto host = peer.endpoint->left(colon);
        FirewallPlan::Endpoint endpoint;
        endpoint.port = peer.endpoint->mid(colon + 1).toInt();
        if (host.startsWith(u'[')) {
            host = host.mid(1, host.size() - 2);
            host = host.left(host.indexOf(u'%') < 0 ? host.size() : host.indexOf(u'%'));
        }
        const QHostAddress literal(host);
        if (!literal.isNull()) {
            endpoint.address = literal.toString();
            endpoint.ipv6 = literal.protocol() == QAbstractSocket::IPv6Protocol;
        }
        plan.endpoints.append(endpoint);
    }
    plan.dnsServers = config.dnsServers;
    if (plan.fullTunnel) {
        for (const auto& address : config.addresses) {
            const auto bare = address.section(u'/', 0, 0);
            if (!plan.tunnelAddresses.contains(bare))
                plan.tunnelAddresses.append(bare);
        }
    }
    return plan;
}

QString renderFirewallTable(const FirewallPlan& plan)
{
    const auto tunnel = u"\"%1\""_s.arg(plan.interfaceName);
    const auto mark = markText(plan.mark);
    QString out = u"table %1 %2 {\n"_s.arg(QLatin1String(firewallTableFamily), QLatin1String(firewallTableName));
    if (!plan.fullTunnel) {
        QStringList v4;
        QStringList v6;
        for (const auto& range : plan.allowedRanges)
            (isIpv6(range) ? v6 : v4).append(range);
        // One set of each family, whatever the number of ranges: the rules stay four.
        out += u"\tchain output {\n\t\ttype filter hook output priority filter; policy accept;\n"_s;
        out += u"\t\toifname %1 accept\n"_s.arg(tunnel);
        out += u"\t\tmeta mark %1 accept\n"_s.arg(mark);
        if (!v4.isEmpty())
            out += u"\t\tip daddr %1 goto refuse\n"_s.arg(setOf(v4));
        if (!v6.isEmpty())
            out += u"\t\tip6 daddr %1 goto refuse\n"_s.arg(setOf(v6));
        out += u"\t}\n\n\tchain refuse {\n"_s + rejectRules({}) + u"\t}\n}\n"_s;
        return out;
    }

    QString output = u"\tchain output {\n\t\ttype filter hook output priority filter; policy drop;\n"_s;
    QString input = u"\tchain input {\n\t\ttype filter hook input priority filter; policy drop;\n"_s;
    output += u"\t\toifname \"lo\" accept\n"_s;
    input += u"\t\tiifname \"lo\" accept\n"_s;
    // The endpoint: only the tunnel's own socket reaches it (its mark), and only its answers
    // come in.
    for (const auto& endpoint : plan.endpoints) {
        if (endpoint.address) {
            const auto family = endpoint.ipv6 ? u"ip6"_s : u"ip"_s;
            output += u"\t\tmeta mark %1 %2 daddr %3 udp dport %4 accept\n"_s.arg(mark, family, *endpoint.address)
                          .arg(endpoint.port);
            input += u"\t\t%1 saddr %2 udp sport %3 accept\n"_s.arg(family, *endpoint.address).arg(endpoint.port);
        } else {
            output += u"\t\tmeta mark %1 udp dport %2 accept\n"_s.arg(mark).arg(endpoint.port);
            input += u"\t\tudp sport %1 accept\n"_s.arg(endpoint.port);
        }
    }
    // DNS: only to the configuration's servers, through the tunnel (a resolver on loopback
    // passed above and comes here on its way out).
    if (!plan.dnsServers.isEmpty()) {
        QStringList v4;
        QStringList v6;
        for (const auto& server : plan.dnsServers)
            (isIpv6(server) ? v6 : v4).append(server);
        if (!v4.isEmpty())
            output += u"\t\toifname %1 ip daddr %2 meta l4proto { tcp, udp } th dport 53 accept\n"_s.arg(tunnel, setOf(v4));
        if (!v6.isEmpty())
            output += u"\t\toifname %1 ip6 daddr %2 meta l4proto { tcp, udp } th dport 53 accept\n"_s.arg(tunnel, setOf(v6));
        output += u"\t\ttcp dport 53 reject with tcp reset\n\t\tudp dport 53 reject with icmpx admin-prohibited\n"_s;
    }
    output += u"\t\toifname %1 accept\n"_s.arg(tunnel);
    input += u"\t\tiifname %1 accept\n"_s.arg(tunnel);
    // What the uplink needs to stay up: its address (DHCPv4, DHCPv6) and IPv6's neighbours
    // and routers.
    output += u"\t\tudp sport 68 udp dport 67 accept\n"
              u"\t\tudp sport 546 udp dport 547 accept\n"
              u"\t\ticmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } accept\n"_s;
    input += u"\t\tudp sport 67 udp dport 68 accept\n"
             u"\t\tudp sport 547 udp dport 546 accept\n"
             u"\t\ticmpv6 type { nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, nd-redirect } accept\n"_s;
    // Rejected on the way out: local programs learn at once instead of waiting for a timeout.
    output += rejectRules({});
    out += output + u"\t}\n\n"_s + input + u"\t}\n"_s;
    // What wg-quick adds to a full tunnel's routing: nothing addressed to the tunnel's own
    // addresses comes in on another interface (unless from this machine), and the tunnel's
    // UDP keeps its mark on the way back in (conntrack), so that the reverse-path check with
    // src_valid_mark finds the uplink for the endpoint's answers.
    if (!plan.tunnelAddresses.isEmpty()) {
        out += u"\n\tchain preraw {\n\t\ttype filter hook prerouting priority raw; policy accept;\n"_s;
        for (const auto& address : plan.tunnelAddresses)
            out += u"\t\tiifname != %1 %2 daddr %3 fib saddr type != local drop\n"_s.arg(
                tunnel, isIpv6(address) ? u"ip6"_s : u"ip"_s, address);
        out += u"\t}\n"_s;
    }
    out += u"\n\tchain premangle {\n\t\ttype filter hook prerouting priority mangle; policy accept;\n"
           u"\t\tmeta l4proto udp meta mark set ct mark\n\t}\n"_s;
    out += u"\n\tchain postmangle {\n\t\ttype filter hook postrouting priority mangle; policy accept;\n"
           u"\t\tmeta l4proto udp meta mark %1 ct mark set meta mark\n\t}\n}\n"_s.arg(mark);
    return out;
}

QString renderFirewallReplace(const FirewallPlan& plan)
{
    const auto table = u"%1 %2"_s.arg(QLatin1String(firewallTableFamily), QLatin1String(firewallTableName));
    return u"add table %1\ndelete table %1\n"_s.arg(table) + renderFirewallTable(plan);
}

QString renderFirewallRemove()
{
    const auto table = u"%1 %2"_s.arg(QLatin1String(firewallTableFamily), QLatin1String(firewallTableName));
    return u"add table %1\ndelete table %1\n"_s.arg(table);
}

}  // namespace vant::tunneld
