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
    "\t}\n}\n");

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
                   + uplink + "\t\tip saddr 203.0.113.5 udp sport 51820 accept\n\t\tiifname \"zavo0\" accept\n" + uplinkIn;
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
                   + uplink + "\t\tip6 saddr 2001:db8::7 udp sport 443 accept\n\t\tiifname \"zavo0\" accept\n" + uplinkIn;
        // A name is resolved by WireGuard, not by the rules: the tunnel's mark alone lets its
        // socket out to that port. Without DNS servers, DNS may go anywhere through the tunnel.
        QTest::newRow("full tunnel, endpoint by name, no DNS")
            << config("Address = 10.77.0.2/32", "AllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = vpn.example.com:51820")
            << 51820u
            << fullHead + "\t\tmeta mark 0x0000ca6c udp dport 51820 accept\n"
                   "\t\toifname \"zavo0\" accept\n"
                   + uplink + "\t\tudp sport 51820 accept\n\t\tiifname \"zavo0\" accept\n" + uplinkIn;
        // In the kernel's order, and without the range that lies inside another.
        QTest::newRow("split tunnel, both families, overlapping ranges")
            << config("Address = 10.77.0.2/32\nDNS = 10.77.0.1",
                      "AllowedIPs = 10.77.0.0/24, 10.9.0.0/16, 10.9.8.0/24, fd00::/64\nEndpoint = 203.0.113.5:51820")
            << 51820u
            << QStringLiteral("table inet vant {\n"
                              "\tchain output {\n"
                              "\t\ttype filter hook output priority filter; policy accept;\n"
                              "\t\toifname \"zavo0\" accept\n"
                              "\t\tmeta mark 0x0000ca6c accept\n"
                              "\t\tip daddr { 10.9.0.0/16, 10.77.0.0/24 } meta l4proto tcp reject with tcp reset\n"
                              "\t\tip daddr { 10.9.0.0/16, 10.77.0.0/24 } reject with icmpx admin-prohibited\n"
                              "\t\tip6 daddr fd00::/64 meta l4proto tcp reject with tcp reset\n"
                              "\t\tip6 daddr fd00::/64 reject with icmpx admin-prohibited\n"
                              "\t}\n}\n");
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
