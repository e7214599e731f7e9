// The helper's firewall table, built from a configuration: a table of configurations and the
// exact rule set each gets (the text nftables lists back), and the batches that replace and
// remove the table whole.

#include "firewall_rules.h"
#include "tunnel_config.h"

#include <QtTest>

using namespace vant::tunneld;

namespace {

const QString privateKey = QStringLiteral("yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=");
const QString publicKey = QStringLiteral("xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=");

QString config(const QString& interfaceLines, const QString& peerLines)
{
    return QStringLiteral("[Interface]\nPrivateKey = %1\n%2\n[Peer]\nPublicKey = %3\n%4\n")
        .arg(privateKey, interfaceLines, publicKey, peerLines);
}

const QString fullHead = QStringLiteral(
    "table inet vant {\n"
    "\tchain output {\n"
    "\t\ttype filter hook output priority filter; policy drop;\n"
    "\t\toifname \"lo\" accept\n");
const QString uplink = QStringLiteral(
    "\t\tudp sport 68 udp dport 67 accept\n"
    "\t\tudp sport 546 udp dport 547 accept\n"
    "\t\ticmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } accept\n"
    "\t\tmeta l4proto tcp reject with tcp reset\n"
    "\t\treject with icmpx admin-prohibited\n"
    "\t}\n\n"
    "\tchain input {\n"
    "\t\ttype filter hook input priority filter; policy drop;\n"
    "\t\tiifname \"lo\" accept\n");
const QString uplinkIn = QStringLiteral(
    "\t\tudp sport 67 udp dport 68 accept\n"
    "\t\tudp sport 547 udp dport 546 accept\n"
    "\t\ticmpv6 type { nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, nd-redirect } accept\n"
    "\t}\n");

// What a full tunnel's routing needs beside the filter: packets to the tunnel's addresses
// from another interface dropped, the tunnel's UDP keeping its mark (`mark`) on the way back.
QString routingChains(const QStringList& dropped, const QString& mark)
{
    QString out;
    if (!dropped.isEmpty()) {
        out += QStringLiteral("\n\tchain preraw {\n\t\ttype filter hook prerouting priority raw; policy accept;\n");
        for (const auto& line : dropped)
            out += QStringLiteral("\t\tiifname != \"zavo0\" %1 fib saddr type != local drop\n").arg(line);
        out += QStringLiteral("\t}\n");
    }
    return out
        + QStringLiteral("\n\tchain premangle {\n\t\ttype filter hook prerouting priority mangle; policy accept;\n"
                         "\t\tmeta l4proto udp meta mark set ct mark\n\t}\n"
                         "\n\tchain postmangle {\n\t\ttype filter hook postrouting priority mangle; policy accept;\n"
                         "\t\tmeta l4proto udp meta mark %1 ct mark set meta mark\n\t}\n}\n")
              .arg(mark);
}

QString splitTable(const QString& rules)
{
    return QStringLiteral("table inet vant {\n"
                          "\tchain output {\n"
                          "\t\ttype filter hook output priority filter; policy accept;\n"
                          "\t\toifname \"zavo0\" accept\n"
                          "\t\tmeta mark 0x0000ca6c accept\n")
        + rules
        + QStringLiteral("\t}\n\n"
                         "\tchain refuse {\n"
                         "\t\tmeta l4proto tcp reject with tcp reset\n"
                         "\t\treject with icmpx admin-prohibited\n"
                         "\t}\n}\n");
}

}  // namespace

class FirewallRulesTest : public QObject {
    Q_OBJECT
private slots:
    void table_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<quint32>("mark");
        QTest::addColumn<QString>("expected");

        QTest::newRow("full tunnel IPv4, one DNS server")
            << config("Address = 10.77.0.2/32\nDNS = 10.77.0.1", "AllowedIPs = 0.0.0.0/0\nEndpoint = 203.0.113.5:51820")
            << 51820u
            << fullHead + "\t\tmeta mark 0x0000ca6c ip daddr 203.0.113.5 udp dport 51820 accept\n"
                   "\t\toifname \"zavo0\" ip daddr 10.77.0.1 meta l4proto { tcp, udp } th dport 53 accept\n"
                   "\t\ttcp dport 53 reject with tcp reset\n"
                   "\t\tudp dport 53 reject with icmpx admin-prohibited\n"
                   "\t\toifname \"zavo0\" accept\n"
                   + uplink + "\t\tip saddr 203.0.113.5 udp sport 51820 accept\n\t\tiifname \"zavo0\" accept\n" + uplinkIn
                   + routingChains({"ip daddr 10.77.0.2"}, "0x0000ca6c");
        QTest::newRow("full tunnel IPv6 only, DNS of both families, IPv6 endpoint, wg-quick's other mark")
            << config("Address = fd00::2/128\nDNS = 10.77.0.53, fd00::1, 10.77.0.1",
                      "AllowedIPs = 10.0.0.0/8, ::/0\nEndpoint = [2001:db8::7]:443")
            << 51821u
            << fullHead + "\t\tmeta mark 0x0000ca6d ip6 daddr 2001:db8::7 udp dport 443 accept\n"
                   "\t\toifname \"zavo0\" ip daddr { 10.77.0.1, 10.77.0.53 } meta l4proto { tcp, udp } th dport 53 accept\n"
                   "\t\toifname \"zavo0\" ip6 daddr fd00::1 meta l4proto { tcp, udp } th dport 53 accept\n"
                   "\t\ttcp dport 53 reject with tcp reset\n"
                   "\t\tudp dport 53 reject with icmpx admin-prohibited\n"
                   "\t\toifname \"zavo0\" accept\n"
                   + uplink + "\t\tip6 saddr 2001:db8::7 udp sport 443 accept\n\t\tiifname \"zavo0\" accept\n" + uplinkIn
                   + routingChains({"ip6 daddr fd00::2"}, "0x0000ca6d");
        // A name is resolved by WireGuard, not by the rules: the tunnel's mark alone lets its
        // socket out to that port. Without DNS servers, DNS may go anywhere through the tunnel.
        QTest::newRow("full tunnel, endpoint by name, no DNS")
            << config("Address = 10.77.0.2/32", "AllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = vpn.example.com:51820")
            << 51820u
            << fullHead + "\t\tmeta mark 0x0000ca6c udp dport 51820 accept\n"
                   "\t\toifname \"zavo0\" accept\n"
                   + uplink + "\t\tudp sport 51820 accept\n\t\tiifname \"zavo0\" accept\n" + uplinkIn
                   + routingChains({"ip daddr 10.77.0.2"}, "0x0000ca6c");
        QTest::newRow("full tunnel, addresses of both families")
            << config("Address = 10.77.0.2/24, fd00::2/64", "AllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = 203.0.113.5:51820")
            << 51820u
            << fullHead + "\t\tmeta mark 0x0000ca6c ip daddr 203.0.113.5 udp dport 51820 accept\n"
                   "\t\toifname \"zavo0\" accept\n"
                   + uplink + "\t\tip saddr 203.0.113.5 udp sport 51820 accept\n\t\tiifname \"zavo0\" accept\n" + uplinkIn
                   + routingChains({"ip daddr 10.77.0.2", "ip6 daddr fd00::2"}, "0x0000ca6c");
        // In the kernel's order, and without the range that lies inside another.
        QTest::newRow("split tunnel, both families, overlapping ranges")
            << config("Address = 10.77.0.2/32\nDNS = 10.77.0.1",
                      "AllowedIPs = 10.77.0.0/24, 10.9.0.0/16, 10.9.8.0/24, fd00::/64\nEndpoint = 203.0.113.5:51820")
            << 51820u
            << splitTable("\t\tip daddr { 10.9.0.0/16, 10.77.0.0/24 } goto refuse\n"
                          "\t\tip6 daddr fd00::/64 goto refuse\n");
        // Duplicates once, single addresses as nft lists them, a range inside a later-listed
        // wider one left out, IPv6 likewise.
        QTest::newRow("split tunnel, single addresses, duplicates, nested ranges")
            << config("Address = 10.77.0.2/32",
                      "AllowedIPs = 10.9.8.7/32, 10.9.8.0/24, 192.0.2.1/32, 10.9.8.7/32, 10.0.0.0/8, fd00::1/128, "
                      "fd00:1::/64, fd00:1::/48\nEndpoint = 203.0.113.5:51820")
            << 51820u
            << splitTable("\t\tip daddr { 10.0.0.0/8, 192.0.2.1 } goto refuse\n"
                          "\t\tip6 daddr { fd00::1, fd00:1::/48 } goto refuse\n");
    }
    void table()
    {
        QFETCH(QString, text);
        QFETCH(quint32, mark);
        QFETCH(QString, expected);
        auto plan = firewallPlan(QStringLiteral("zavo0"), parseTunnelConfig(text));
        plan.mark = mark;
        QCOMPARE(renderFirewallTable(plan), expected);
    }

    // However many ranges a split tunnel has, they are one set of each family: the table's
    // rules stay the same few, and each range appears once.
    void rangesAreOneSetEach()
    {
        const auto table = [](int count) {
            QStringList ranges{QStringLiteral("10.77.0.1/32")};
            for (int k = 0; k < count; ++k)
                ranges.append(k % 2 ? QStringLiteral("fd00:77:%1::/64").arg(k / 2, 0, 16)
                                    : QStringLiteral("198.18.%1.%2/32").arg(k / 2 >> 8).arg(k / 2 & 255));
            return renderFirewallTable(firewallPlan(
                QStringLiteral("zavo0"), parseTunnelConfig(config("Address = 10.77.0.2/32", "AllowedIPs = " + ranges.join(", ")
                                                                       + "\nEndpoint = 203.0.113.5:51820"))));
        };
        const auto small = table(10);
        const auto large = table(10000);
        QCOMPARE(large.count(QLatin1Char('\n')), small.count(QLatin1Char('\n')));
        QCOMPARE(large.count(QStringLiteral("198.18.19.135")), 1);  // the last IPv4 range
        QCOMPARE(large.count(QStringLiteral("fd00:77:1387::/64")), 1);  // the last IPv6 range
        QCOMPARE(large.count(QStringLiteral(", ")), 5001 - 1 + 5000 - 1);  // every range, one set per family
    }

    // The replace is one batch that works whether the table exists or not, and ends with the
    // whole new table; the removal likewise never fails on a missing table.
    void batches()
    {
        const auto plan = firewallPlan(
            QStringLiteral("zavo0"), parseTunnelConfig(config("Address = 10.77.0.2/32", "AllowedIPs = 0.0.0.0/0")));
        QCOMPARE(renderFirewallReplace(plan),
                 QStringLiteral("add table inet vant\ndelete table inet vant\n") + renderFirewallTable(plan));
        QCOMPARE(renderFirewallRemove(), QStringLiteral("add table inet vant\ndelete table inet vant\n"));
    }
};

QTEST_GUILESS_MAIN(FirewallRulesTest)
#include "firewall_rules_test.moc"
