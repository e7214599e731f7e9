// The helper's strict reading of the configuration text: what it accepts, what it refuses
// (with which error code), that refusals never echo values, the rewrite for wg-quick, and
// what a split tunnel is brought up with (wireguard-go's "set", `wg setconf`, its interface's
// addresses, MTU and routes).

#include "wireguard_linux.h"
#include "tunnelwire/tunnel_protocol.h"
#include "process_runner.h"
#include "tunnel_config.h"

#include <QtTest>

using namespace vant::tunneld;

namespace {

// Three fixed keys in the base64 form of configuration files, 44 characters for 32 bytes each.
// privateKey also serves as the public key of a second peer in later rows, since the parser checks
// only a key's form. The hex strings in directSetUp_data and the echo checks in refuses() depend
// on these values, so changing a key means changing those rows too.
const QString privateKey = QStringLiteral("yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=");
const QString publicKey = QStringLiteral("xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=");
const QString presharedKey = QStringLiteral("FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=");

QString goodConfig()
{
    // The three-argument arg() fills all markers in one pass, so inserted text is not scanned for
    // markers again. The DNS line mixes a server and a search domain on purpose: the parser has to
    // split them into two lists.
    return QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = 10.8.0.2/32, fd00::2/128\nDNS = 1.1.1.1, "
                          "corp.example\nMTU = 1420\nListenPort = 51820\n\n[Peer]\nPublicKey = %2\n"
                          "PresharedKey = %3\nAllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = vpn.example.com:51820\n"
                          "PersistentKeepalive = 25\n")
        .arg(privateKey, publicKey, presharedKey);
}

// A minimal valid configuration with `interfaceExtra` and `peerExtra` lines added.
QString configWith(const QString& interfaceExtra, const QString& peerExtra = {})
{
    return QStringLiteral("[Interface]\nPrivateKey = %1\n%2\n[Peer]\nPublicKey = %3\n%4\n")
        .arg(privateKey, interfaceExtra, publicKey, peerExtra);
}

}  // namespace

// Qt Test runs each private slot as a test and calls a slot named with the suffix _data first, to
// fill the table of rows for its namesake. QFETCH then reads one row by column name, so a column's
// name and type must match in both slots.
class TunnelConfigTest : public QObject {
    Q_OBJECT
private slots:
    void readsEveryWhitelistedKey()
    {
        const auto config = parseTunnelConfig(goodConfig());
        QCOMPARE(config.privateKey, privateKey);
        QCOMPARE(config.addresses, (QStringList{"10.8.0.2/32", "fd00::2/128"}));
        // One DNS line ends up in two lists: the entry that reads as an address goes to
        // dnsServers, the other to dnsSearch.
        QCOMPARE(config.dnsServers, QStringList{"1.1.1.1"});
        QCOMPARE(config.dnsSearch, QStringList{"corp.example"});
        // The expected number is wrapped in an optional, so a key the parser dropped fails here as
        // "no value" instead of passing for some default.
        QCOMPARE(config.mtu, std::optional<int>(1420));
        QCOMPARE(config.listenPort, std::optional<int>(51820));
        // Checked before first() is called: a failed QCOMPARE returns from the test, so an empty
        // list is never dereferenced.
        QCOMPARE(config.peers.size(), 1);
        const auto& peer = config.peers.first();
        QCOMPARE(peer.publicKey, publicKey);
        QCOMPARE(peer.presharedKey, std::optional<QString>(presharedKey));
        QCOMPARE(peer.allowedIps, (QStringList{"0.0.0.0/0", "::/0"}));
        QCOMPARE(peer.endpoint, std::optional<QString>("vpn.example.com:51820"));
        QCOMPARE(peer.persistentKeepalive, std::optional<int>(25));
    }

    // Forms the client really sends: the keep-alive rule may leave a lower-case header,
    // CR line ends, comments and a second keep-alive line.
    void acceptsTheFormsTheClientSends_data()
    {
        QTest::addColumn<QString>("text");
        // -1 stands for "no PersistentKeepalive line", which has to stay distinct from 0, the
        // value that "off" gives.
        QTest::addColumn<int>("keepalive");
        // replace() also touches the line break that already had its CR, so the "# provisioned"
        // line ends in two CRs and the others in one. The Address line adds a comment after a
        // value, which must be cut off before the address is read.
        QTest::newRow("crlf and comments")
            << QString(configWith("# provisioned\r\nAddress = 10.0.0.2/24 # own", "Endpoint=[fd00::1]:51820"))
                   .replace("\n", "\r\n")
            << -1;
        QTest::newRow("lower-case sections and keys")
            << QStringLiteral("[interface]\nprivatekey = %1\n[peer]\npublickey = %2\npersistentkeepalive = 25\n")
                   .arg(privateKey, publicKey)
            << 25;
        // The repeated key is not an error: the second line overwrites 25 with 10, and the spaces
        // around it are trimmed.
        QTest::newRow("second keep-alive line: the later wins, as in wg")
            << configWith("", "PersistentKeepalive = 25\n  PersistentKeepalive = 10 ")
            << 10;
        QTest::newRow("keep-alive off") << configWith("", "PersistentKeepalive = off") << 0;
        // wg-quick reads TAB as white space.
        QTest::newRow("tabs around keys and values")
            << configWith("\tAddress\t=\t10.0.0.2/32,\tfd00::2/128", "PersistentKeepalive\t= 25\t") << 25;
        // The well-formed counterpart of the zone rows in refuses_data: a plain interface name
        // after the percent sign is taken.
        QTest::newRow("IPv6 endpoint with a zone")
            << configWith("", "Endpoint = [fe80::1%eth0]:51820\nPersistentKeepalive = 5") << 5;
        QTest::newRow("dotted-quad endpoint") << configWith("", "Endpoint = 203.0.113.10:51820") << -1;
    }
    void acceptsTheFormsTheClientSends()
    {
        QFETCH(QString, text);
        QFETCH(int, keepalive);
        const auto config = parseTunnelConfig(text);
        QCOMPARE(config.peers.size(), 1);
        // value_or(-1) maps a missing key to the marker used in the rows, so "absent" and "off"
        // cannot be confused.
        QCOMPARE(config.peers.first().persistentKeepalive.value_or(-1), keepalive);
    }

    void refuses_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("code");
        // Two codes are told apart: hooksRefused for keys that would run commands or write the
        // file back, invalidConfig for the rest. A hook reported as a merely unknown key would
        // fail its row.
        const QString invalid = QString::fromLatin1(vant::tunnelwire::invalidConfig);
        const QString hooks = QString::fromLatin1(vant::tunnelwire::hooksRefused);
        QTest::newRow("PostUp") << configWith("PostUp = touch /tmp/owned") << hooks;
        // Key names are matched without regard to case, so a lower-case spelling must not slip
        // past the hook check into the unknown-key branch.
        QTest::newRow("PreUp lower case") << configWith("preup = id") << hooks;
        QTest::newRow("PreDown") << configWith("PreDown = id") << hooks;
        QTest::newRow("PostDown") << configWith("PostDown = id") << hooks;
        QTest::newRow("SaveConfig") << configWith("SaveConfig = true") << hooks;
        // The hook check applies in whichever section the key stands; here it must win over "not a
        // peer key", which would give the other code.
        QTest::newRow("hook in a peer section") << configWith("", "PostUp = id") << hooks;
        QTest::newRow("unknown key Table") << configWith("Table = off") << invalid;
        QTest::newRow("unknown key FwMark") << configWith("FwMark = 1") << invalid;
        // 0xca6c is 51820 in hexadecimal, the same number as the helper's own mark. What is
        // refused is therefore the spelling: the decimal line "FwMark = 51820" that the renderers
        // write is read back without complaint in the tests below.
        QTest::newRow("FwMark other than the helper's own") << configWith("FwMark = 0xca6c") << invalid;
        QTest::newRow("unknown section") << configWith("[Extra]\nName = x") << invalid;
        // The explicit QString matters because the column holds a QString: with Qt's string
        // builder switched on, the bare sum would have another type.
        QTest::newRow("key outside a section") << QString("Address = 10.0.0.1/32\n" + configWith("")) << invalid;
        QTest::newRow("line without equals sign") << configWith("Address") << invalid;
        QTest::newRow("no interface")
            << QStringLiteral("[Peer]\nPublicKey = %1\n").arg(publicKey) << invalid;
        // The second [Interface] section comes from configWith and is complete by itself, so the
        // repetition is the only thing wrong with this text.
        QTest::newRow("two interfaces") << QString("[Interface]\nMTU = 1400\n" + configWith("")) << invalid;
        QTest::newRow("no private key")
            << QStringLiteral("[Interface]\nAddress = 10.0.0.2/32\n[Peer]\nPublicKey = %1\n").arg(publicKey)
            << invalid;
        QTest::newRow("no peer") << QStringLiteral("[Interface]\nPrivateKey = %1\n").arg(privateKey) << invalid;
        // What the keep-alive rule appends to a configuration without a peer.
        QTest::newRow("peer without public key")
            << QStringLiteral("[Interface]\nPrivateKey = %1\n\n[Peer]\nPersistentKeepalive = 25\n").arg(privateKey)
            << invalid;
        // 42 characters plus "==" keep the usual length of 44 but decode to 31 bytes: 40
        // characters give 30, the last two give one more. A check of the length alone would let
        // this through.
        QTest::newRow("key of 31 bytes") << configWith("", "PresharedKey = " + privateKey.left(42) + "==") << invalid;
        // mid(5) drops as many characters as "$(id)" adds, so the length stays 44 and only the
        // alphabet can give the value away.
        QTest::newRow("key with a shell character") << configWith("", "PresharedKey = $(id)" + privateKey.mid(5))
                                                    << invalid;
        QTest::newRow("address with trailing word") << configWith("Address = 10.0.0.2/32 up") << invalid;
        QTest::newRow("address prefix too long") << configWith("Address = 10.0.0.2/33") << invalid;
        QTest::newRow("address not an address") << configWith("Address = ten/8") << invalid;
        QTest::newRow("dns with shell text") << configWith("DNS = 1.1.1.1; rm -rf /") << invalid;
        QTest::newRow("mtu too small") << configWith("MTU = 100") << invalid;
        QTest::newRow("listen port zero") << configWith("ListenPort = 0") << invalid;
        QTest::newRow("endpoint without port") << configWith("", "Endpoint = vpn.example.com") << invalid;
        // Ports end at 65535, so 70000 has to be refused rather than cut down to 16 bits, where it
        // would become 4464.
        QTest::newRow("endpoint port too big") << configWith("", "Endpoint = 1.2.3.4:70000") << invalid;
        QTest::newRow("endpoint with space") << configWith("", "Endpoint = a b:1") << invalid;
        QTest::newRow("allowed ips garbage") << configWith("", "AllowedIPs = 0.0.0.0/0, x") << invalid;
        QTest::newRow("keepalive negative") << configWith("", "PersistentKeepalive = -1") << invalid;
        // Without the trailing control byte this would be a valid MTU line; the byte must be
        // refused, not trimmed away like white space.
        QTest::newRow("control character") << configWith("MTU = 1400\x01") << invalid;
        // The '#' characters form one harmless comment line that alone reaches the bound, and the
        // lines around it push the text past it. Only the length check can refuse this row.
        QTest::newRow("huge text") << configWith(QString(maxConfigChars, QLatin1Char('#'))) << invalid;
        // Hooks stay hooks whatever white space surrounds them.
        QTest::newRow("PostUp written with tabs") << configWith("\tPostUp\t=\ttouch /tmp/owned") << hooks;
        QTest::newRow("PreDown with tab and spaces") << configWith(" \tPreDown =\tid") << hooks;
        // A zone names an interface: shell text in it never reaches the file wg-quick reads.
        QTest::newRow("zone with $()") << configWith("", "Endpoint = [fe80::1%$(id)]:51820") << invalid;
        QTest::newRow("zone with backticks") << configWith("", "Endpoint = [fe80::1%`id`]:51820") << invalid;
        QTest::newRow("zone with semicolon") << configWith("", "Endpoint = [fe80::1%a;id]:51820") << invalid;
        QTest::newRow("zone with quote") << configWith("", "Endpoint = [fe80::1%a\"b]:51820") << invalid;
        QTest::newRow("empty zone") << configWith("", "Endpoint = [fe80::1%]:51820") << invalid;
        QTest::newRow("IPv4 in brackets") << configWith("", "Endpoint = [192.0.2.1]:51820") << invalid;
        // Numbers the resolver would read otherwise than they are written.
        QTest::newRow("octal address") << configWith("Address = 010.0.0.1/32") << invalid;
        // The classic resolver functions accept fewer than four parts and let the last one fill
        // the rest, so 10.1 would become 10.0.0.1. Four decimal parts are demanded instead.
        QTest::newRow("short address") << configWith("Address = 10.1/32") << invalid;
        QTest::newRow("octal allowed ips") << configWith("", "AllowedIPs = 010.0.0.0/8") << invalid;
        QTest::newRow("octal dns") << configWith("DNS = 010.0.0.1") << invalid;
        QTest::newRow("short dns") << configWith("DNS = 10.1") << invalid;
        QTest::newRow("octal endpoint") << configWith("", "Endpoint = 010.0.0.1:51820") << invalid;
        QTest::newRow("short endpoint") << configWith("", "Endpoint = 10.1:51820") << invalid;
        // An endpoint may be a host name, so text that fails as an address could still pass as a
        // name. These rows close that path for numeric forms: 0x7f.1 would resolve to 127.0.0.1.
        QTest::newRow("hex endpoint") << configWith("", "Endpoint = 0x7f.1:51820") << invalid;
        QTest::newRow("single-number endpoint") << configWith("", "Endpoint = 2130706433:51820") << invalid;
        QTest::newRow("five-part endpoint") << configWith("", "Endpoint = 1.2.3.4.5:51820") << invalid;
        // The last label decides: a name that ends in a number is treated as a malformed address,
        // not as a host name.
        QTest::newRow("numeric top-level domain") << configWith("", "Endpoint = vpn.example.1:51820") << invalid;
    }
    void refuses()
    {
        QFETCH(QString, text);
        QFETCH(QString, code);
        // QFAIL marks the row as failed and leaves the test, so the catch branch is reached only
        // through a ConfigError from the parser. An exception of another type is not caught here
        // and also counts as a failure.
        try {
            parseTunnelConfig(text);
            QFAIL("the configuration was accepted");
        } catch (const ConfigError& error) {
            QCOMPARE(error.code, code);
            // Has to be checked as well, because an empty message would pass the "does not
            // contain" checks below without proving anything.
            QVERIFY(!error.message.isEmpty());
            // Values (keys among them) never appear in the text that reaches logs and users.
            QVERIFY(!error.message.contains(privateKey.left(20)));
            // Twenty characters are compared instead of the whole key, so an echo that is cut
            // short is caught too. The row "key of 31 bytes" puts the start of privateKey into the
            // refused value and so exercises the check above.
            QVERIFY(!error.message.contains(publicKey.left(20)));
            // These two texts come from the PostUp rows and from the DNS row with shell text: the
            // message may say what is wrong, but not repeat the value.
            QVERIFY(!error.message.contains(QLatin1String("/tmp/owned")));
            QVERIFY(!error.message.contains(QLatin1String("rm -rf")));
        }
    }

    void rewriteKeepsOnlyParsedValuesAndReadsBackTheSame()
    {
        // The hook word is placed inside a comment, where the parser must accept it. The renderer
        // works from the parsed structure and not from the input text, so neither the comment nor
        // the word can reach the output.
        const auto config = parseTunnelConfig(
            QString(goodConfig()).replace("[Peer]", "# PostUp = id would be a comment\n[Peer]"));
        const auto rewritten = renderWgQuickConfig(config);
        QVERIFY(!rewritten.contains(QLatin1String("PostUp")));
        QVERIFY(!rewritten.contains(QLatin1String("#")));
        // DNS is the helper's own business, never wg-quick's.
        QVERIFY(!rewritten.contains(QLatin1String("DNS")));
        // A full tunnel's socket carries the helper's mark from its first handshake on.
        QVERIFY(rewritten.contains(QLatin1String("FwMark = 51820\n")));
        // Parsing the output again shows that the renderer writes only what the strict reader
        // accepts, its own FwMark line included. The DNS lists are not compared, since the rewrite
        // leaves them out.
        const auto again = parseTunnelConfig(rewritten);
        QCOMPARE(again.privateKey, config.privateKey);
        QCOMPARE(again.addresses, config.addresses);
        QCOMPARE(again.mtu, config.mtu);
        QCOMPARE(again.listenPort, config.listenPort);
        QCOMPARE(again.peers.size(), 1);
        QCOMPARE(again.peers.first().allowedIps, config.peers.first().allowedIps);
        QCOMPARE(again.peers.first().endpoint, config.peers.first().endpoint);
        QCOMPARE(again.peers.first().presharedKey, config.peers.first().presharedKey);
        QCOMPARE(again.peers.first().persistentKeepalive, config.peers.first().persistentKeepalive);
    }

    // A split tunnel goes up without wg-quick: the same keys, peers, addresses and routes,
    // each in the form its tool takes; a full tunnel is left to wg-quick.
    // Configurations that parse but could never come up are refused with what to change;
    // the ones next to them are accepted.
    void refusesWhatCouldNeverComeUp_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("message");  // empty: accepted
        // 1280 is the smallest MTU IPv6 permits on a link. The full user-visible message is
        // compared, so a change of wording in the parser has to be repeated here.
        const QString smallMtu = QStringLiteral("Конфигурация отклонена: MTU 1200 меньше 1280, а IPv6 работает только с MTU "
                                                "от 1280: увеличьте MTU или уберите адреса IPv6");
        // Builds the message for a server address that lies inside the tunnel's own ranges. The
        // argument is the whole range of the server's address family, which the message offers as
        // the alternative.
        const auto swallowed = [](const char* whole) {
            return QStringLiteral("Конфигурация отклонена: AllowedIPs включает адрес сервера (Endpoint), и связь с "
                                  "сервером ушла бы в сам туннель: уберите адрес сервера из AllowedIPs или укажите %1 "
                                  "для всего трафика")
                .arg(QLatin1String(whole));
        };
        // Chained arg() calls fill the lowest marker first, so the line number goes to %1 and the
        // key name to %2; swapping the calls would swap the texts.
        const auto mapped = [](const char* key, int line) {
            return QStringLiteral("Конфигурация отклонена (строка %1): в %2 адрес IPv4 записан как IPv6 (::ffff:…), "
                                  "укажите его как IPv4")
                .arg(line)
                .arg(QLatin1String(key));
        };
        QTest::newRow("MTU below 1280 with an IPv6 address")
            << configWith("Address = 10.8.0.2/32, fd00::2/128\nMTU = 1200", "AllowedIPs = 10.8.0.0/24") << smallMtu;
        // The interface itself is IPv4 only: one IPv6 range in AllowedIPs, even in second place,
        // is enough to require 1280.
        QTest::newRow("MTU below 1280 with an IPv6 range")
            << configWith("Address = 10.8.0.2/32\nMTU = 1200", "AllowedIPs = 10.8.0.0/24, fd00::/64") << smallMtu;
        QTest::newRow("MTU below 1280, IPv4 only") << configWith("Address = 10.8.0.2/32\nMTU = 1200", "AllowedIPs = 10.8.0.0/24")
                                                  << QString();
        // The limit is inclusive: 1280 itself is accepted.
        QTest::newRow("MTU 1280 with IPv6") << configWith("Address = fd00::2/128\nMTU = 1280", "AllowedIPs = fd00::/64")
                                           << QString();
        QTest::newRow("two halves cover the server")
            << configWith("Address = 10.8.0.2/32", "Endpoint = 203.0.113.10:51820\nAllowedIPs = 0.0.0.0/1, 128.0.0.0/1")
            << swallowed("0.0.0.0/0");
        QTest::newRow("the server's own /32")
            << configWith("Address = 10.8.0.2/32", "Endpoint = 203.0.113.10:51820\nAllowedIPs = 10.8.0.0/24, 203.0.113.10/32")
            << swallowed("0.0.0.0/0");
        // The endpoint belongs to the first peer and the covering range to the second. Ranges of
        // all peers must be held against an endpoint, because the routes they produce share one
        // interface.
        QTest::newRow("another peer's range covers the server")
            << configWith("Address = 10.8.0.2/32", "Endpoint = 203.0.113.10:51820\nAllowedIPs = 10.8.0.1/32\n\n[Peer]\n"
                                                   "PublicKey = " + privateKey + "\nAllowedIPs = 203.0.113.0/24")
            << swallowed("0.0.0.0/0");
        QTest::newRow("IPv6 server in an IPv6 range")
            << configWith("Address = fd00::2/128", "Endpoint = [2001:db8::1]:443\nAllowedIPs = 2001:db8::/32")
            << swallowed("::/0");
        QTest::newRow("the whole range: kept outside by the firewall mark")
            << configWith("Address = 10.8.0.2/32", "Endpoint = 203.0.113.10:51820\nAllowedIPs = 0.0.0.0/0") << QString();
        QTest::newRow("server outside the ranges")
            << configWith("Address = 10.8.0.2/32", "Endpoint = 203.0.113.10:51820\nAllowedIPs = 0.0.0.0/1, 128.0.0.0/2")
            << QString();
        QTest::newRow("server by name") << configWith("Address = 10.8.0.2/32", "Endpoint = vpn.example.com:51820\nAllowedIPs = 0.0.0.0/1")
                                       << QString();
        QTest::newRow("mapped IPv4 address") << configWith("Address = ::ffff:10.8.0.2/128") << mapped("Address", 3);
        QTest::newRow("mapped IPv4 range") << configWith("", "AllowedIPs = 10.8.0.0/24, ::ffff:10.9.0.0/120")
                                          << mapped("AllowedIPs", 6);
        QTest::newRow("mapped IPv4 DNS server") << configWith("DNS = ::ffff:1.1.1.1") << mapped("DNS", 3);
        QTest::newRow("mapped IPv4 endpoint") << configWith("", "Endpoint = [::ffff:203.0.113.10]:51820") << mapped("Endpoint", 6);
        // A mapped address needs 80 zero bits followed by ffff. The first address has fffe in that
        // place, the second has a 1 in the group before ffff, so both are ordinary IPv6 addresses.
        QTest::newRow("IPv6 that only looks close") << configWith("Address = ::fffe:a08:2/128, ::1:ffff:a08:2/128") << QString();
    }
    void refusesWhatCouldNeverComeUp()
    {
        QFETCH(QString, text);
        QFETCH(QString, message);
        try {
            parseTunnelConfig(text);
            // Rows with an empty message expect the parser to return normally. If it throws for
            // such a row, the comparison in the catch branch fails and prints the unexpected
            // message.
            QVERIFY2(message.isEmpty(), "the configuration was accepted");
        } catch (const ConfigError& error) {
            QCOMPARE(error.message, message);
            QCOMPARE(error.code, QString::fromLatin1(vant::tunnelwire::invalidConfig));
        }
    }

    void directSetUp_data()
    {
        QTest::addColumn<QString>("interfaceLines");
        QTest::addColumn<QString>("peerLines");
        QTest::addColumn<bool>("full");
        // An empty value stands for the nullopt that renderControlSet returns when the endpoint
        // cannot be written as a plain address and port.
        QTest::addColumn<QByteArray>("controlSet");  // empty: `wg setconf` has to resolve a name
        QTest::addColumn<QStringList>("addresses");
        QTest::addColumn<int>("mtu");
        QTest::addColumn<QStringList>("routes");
        QTest::addColumn<QStringList>("tableRoutes");  // a full tunnel's, in its own table
        // The control socket takes keys in hex, while configuration files carry base64; this is
        // privateKey in that form. "set=1" must open the request, and the blank line at the end of
        // each expected text closes it.
        const QByteArray keys = "set=1\nprivate_key=c800d278b41952f33aadeef502d66a84597f67d4eb09902aaf9132a44ab1b667\n";
        const QByteArray peer = "public_key=c53201039adba14be71f886da1d8dbe9eebded08cb111b75340078999aa9f038\n";
        // The comparison is byte for byte, so the order of lines is fixed too: device settings,
        // then each peer's public key followed by its own settings. Without an MTU line the
        // interface gets 1420, and a split tunnel gets no fwmark line.
        QTest::newRow("IPv4 endpoint, two ranges, pre-shared key")
            << "Address = 10.8.0.2/24\nListenPort = 51000"
            << "PresharedKey = " + presharedKey
                   + "\nEndpoint = 192.0.2.7:51820\nAllowedIPs = 10.8.0.0/24, 192.168.7.0/24\nPersistentKeepalive = 25"
            << false
            << keys + "listen_port=51000\nreplace_peers=true\n" + peer
                   + "preshared_key=1690b2870b3d731c16a15e3110bb5f26f8c937ecd05513c84a59515a07a8a551\n"
                     "endpoint=192.0.2.7:51820\npersistent_keepalive_interval=25\nreplace_allowed_ips=true\n"
                     "allowed_ip=10.8.0.0/24\nallowed_ip=192.168.7.0/24\n\n"
            << QStringList{"10.8.0.2/24"} << 1420 << QStringList{"10.8.0.0/24", "192.168.7.0/24"} << QStringList();
        // Settings missing from the configuration are left out of the request altogether: there is
        // no listen_port, preshared_key or keep-alive line here.
        QTest::newRow("IPv6 endpoint, own MTU, two addresses")
            << "Address = 10.8.0.2/32, fd00::2/128\nMTU = 1380" << "Endpoint = [2001:db8::1]:443\nAllowedIPs = fd00::/64"
            << false
            << keys + "replace_peers=true\n" + peer
                   + "endpoint=[2001:db8::1]:443\nreplace_allowed_ips=true\nallowed_ip=fd00::/64\n\n"
            << QStringList{"10.8.0.2/32", "fd00::2/128"} << 1380 << QStringList{"fd00::/64"} << QStringList();
        QTest::newRow("endpoint by name") << "Address = 10.8.0.2/32"
                                          << "Endpoint = vpn.example.com:51820\nAllowedIPs = 10.8.0.1/32" << false
                                          << QByteArray() << QStringList{"10.8.0.2/32"} << 1420
                                          << QStringList{"10.8.0.1/32"} << QStringList();
        // The endpoint is an address, but its zone names an interface, so this goes the same way
        // as a host name: no control request, `wg setconf` instead.
        QTest::newRow("IPv6 endpoint with a zone") << "Address = fd00::2/128"
                                                   << "Endpoint = [fe80::1%eth0]:51820\nAllowedIPs = fd00::1/128" << false
                                                   << QByteArray() << QStringList{"fd00::2/128"} << 1420
                                                   << QStringList{"fd00::1/128"} << QStringList();
        // The shared range stays with both peers in the request but yields a single route, since
        // adding the same route to one interface twice would clash.
        QTest::newRow("two peers, one range twice")
            << "Address = 10.8.0.2/32"
            << "AllowedIPs = 10.8.0.1/32, 10.9.0.0/16\n\n[Peer]\nPublicKey = " + privateKey + "\nAllowedIPs = 10.9.0.0/16"
            << false
            << keys + "replace_peers=true\n" + peer
                   + "replace_allowed_ips=true\nallowed_ip=10.8.0.1/32\nallowed_ip=10.9.0.0/16\n"
                     "public_key=c800d278b41952f33aadeef502d66a84597f67d4eb09902aaf9132a44ab1b667\n"
                     "replace_allowed_ips=true\nallowed_ip=10.9.0.0/16\n\n"
            << QStringList{"10.8.0.2/32"} << 1420 << QStringList{"10.8.0.1/32", "10.9.0.0/16"} << QStringList();
        // A full tunnel: the device marks its own packets; the default routes go into the
        // tunnel's table, the other ranges into the main one.
        QTest::newRow("full tunnel, IPv4")
            << "Address = 10.8.0.2/32" << "Endpoint = 192.0.2.7:51820\nAllowedIPs = 0.0.0.0/0" << true
            << keys + "fwmark=51820\nreplace_peers=true\n" + peer
                   + "endpoint=192.0.2.7:51820\nreplace_allowed_ips=true\nallowed_ip=0.0.0.0/0\n\n"
            << QStringList{"10.8.0.2/32"} << 1420 << QStringList() << QStringList{"0.0.0.0/0"};
        QTest::newRow("full tunnel, IPv6 default and an IPv4 range")
            << "Address = fd00::2/128" << "AllowedIPs = 10.8.0.0/24, ::/0" << true
            << keys + "fwmark=51820\nreplace_peers=true\n" + peer
                   + "replace_allowed_ips=true\nallowed_ip=10.8.0.0/24\nallowed_ip=::/0\n\n"
            << QStringList{"fd00::2/128"} << 1420 << QStringList{"10.8.0.0/24"} << QStringList{"::/0"};
        // Being a full tunnel and having a renderable request are independent: the name still
        // rules out the control request, while both default routes are prepared as usual.
        QTest::newRow("full tunnel, both families, endpoint by name")
            << "Address = 10.8.0.2/32" << "Endpoint = vpn.example.com:51820\nAllowedIPs = 0.0.0.0/0, ::/0" << true
            << QByteArray() << QStringList{"10.8.0.2/32"} << 1420 << QStringList() << QStringList{"0.0.0.0/0", "::/0"};
    }
    void directSetUp()
    {
        QFETCH(QString, interfaceLines);
        QFETCH(QString, peerLines);
        QFETCH(bool, full);
        QFETCH(QByteArray, controlSet);
        QFETCH(QStringList, addresses);
        QFETCH(int, mtu);
        QFETCH(QStringList, routes);
        QFETCH(QStringList, tableRoutes);
        const auto config = parseTunnelConfig(configWith(interfaceLines, peerLines));
        QCOMPARE(isFullTunnel(config), full);
        // value_or turns "cannot be rendered" into the empty array that the rows use for it.
        QCOMPARE(renderControlSet(config).value_or(QByteArray()), controlSet);
        const auto setup = interfaceSetup(config);
        QCOMPARE(setup.addresses, addresses);
        QCOMPARE(setup.mtu, mtu);
        QCOMPARE(setup.routes, routes);
        QCOMPARE(setup.tableRoutes, tableRoutes);
        // Table 0 marks a split tunnel, which has no table of its own. For a full tunnel the same
        // number serves as firewall mark and as table.
        QCOMPARE(setup.table, full ? tunnelFirewallMark : 0u);
        // `wg setconf` refuses wg-quick's own keys; what it gets reads back as the same peers,
        // and a full tunnel's device gets the mark its policy rules look for.
        const auto forWg = renderWgConfig(config);
        QVERIFY(!forWg.contains(QLatin1String("Address")));
        QVERIFY(!forWg.contains(QLatin1String("MTU")));
        // Checked in both directions: the mark must be there for a full tunnel and must be missing
        // for a split one.
        QCOMPARE(forWg.contains(QStringLiteral("FwMark = %1\n").arg(tunnelFirewallMark)), full);
        // The text no longer has an Address line and still parses, so addresses are optional to
        // the reader. Only the first peer's fields are compared below; for further peers just the
        // count is checked.
        const auto again = parseTunnelConfig(forWg);
        QCOMPARE(again.privateKey, config.privateKey);
        QCOMPARE(again.listenPort, config.listenPort);
        QCOMPARE(again.peers.size(), config.peers.size());
        QCOMPARE(again.peers.first().allowedIps, config.peers.first().allowedIps);
        QCOMPARE(again.peers.first().endpoint, config.peers.first().endpoint);
        QCOMPARE(again.peers.first().presharedKey, config.peers.first().presharedKey);
    }

    // A split tunnel of a country's address list: ten thousand ranges of both families are
    // taken (and set up as one route each); one range or one character beyond the bounds is
    // refused with the reason, across peers as well.
    void bounds_data()
    {
        QTest::addColumn<int>("ranges");
        QTest::addColumn<int>("peers");      // the ranges shared among them
        // 0 fills the text exactly to maxConfigChars and 1 goes one character past it.
        QTest::addColumn<int>("padding");    // comment characters up to the text's bound (-1: none)
        QTest::addColumn<QString>("refusal");  // empty: accepted
        const auto bound = int(maxAllowedRanges);
        QTest::newRow("10,000 ranges, IPv4 and IPv6") << 10000 << 1 << -1 << QString();
        QTest::newRow("at the bound") << bound << 1 << -1 << QString();
        QTest::newRow("one range over the bound") << bound + 1 << 1 << -1 << QStringLiteral("слишком длинный список");
        // Each of the two peers holds about half the ranges, well below the bound, so a count kept
        // per peer would miss the excess.
        QTest::newRow("over the bound across peers") << bound + 1 << 2 << -1 << QStringLiteral("слишком длинный список");
        QTest::newRow("text at its bound") << 100 << 1 << 0 << QString();
        QTest::newRow("text one character over") << 100 << 1 << 1 << QStringLiteral("слишком длинный текст");
    }
    void bounds()
    {
        QFETCH(int, ranges);
        QFETCH(int, peers);
        QFETCH(int, padding);
        QFETCH(QString, refusal);
        QStringList all;
        for (int k = 0; k < ranges; ++k) {
            all.append(k % 2 ? QStringLiteral("fd00:77:%1::/64").arg(k / 2, 0, 16)
                             : QStringLiteral("198.%1.%2.%3/32").arg(18 + (k / 2 >> 16)).arg(k / 2 >> 8 & 255).arg(k / 2 & 255));
        }
        QString text = QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = 10.8.0.2/32\n").arg(privateKey);
        // Rounded up so that no range is lost: 3 ranges for 2 peers give a share of 2, and mid()
        // hands the last peer just the one that is left.
        const auto share = (ranges + peers - 1) / peers;
        for (int p = 0; p < peers; ++p) {
            text += QStringLiteral("\n[Peer]\nPublicKey = %1\nEndpoint = 192.0.2.7:51820\nAllowedIPs = %2\n")
                        .arg(p ? privateKey : publicKey, all.mid(p * share, share).join(QStringLiteral(", ")));
        }
        // The '#' itself takes one character, hence the -1: the text ends up exactly
        // maxConfigChars + padding long. As a comment the filler changes nothing but the length.
        if (padding >= 0)
            text += QLatin1Char('#') + QString(maxConfigChars - text.size() - 1 + padding, QLatin1Char('x'));
        try {
            const auto config = parseTunnelConfig(text);
            QVERIFY2(refusal.isEmpty(), "the configuration was accepted");
            qsizetype taken = 0;
            for (const auto& peer : config.peers)
                taken += peer.allowedIps.size();
            QCOMPARE(taken, qsizetype(ranges));
            // One route each, set up in one batch; one "set" for wireguard-go.
            QCOMPARE(interfaceSetup(config).routes.size(), qsizetype(ranges));
            // The "replace_allowed_ips=true" line is not counted, because there an "s" stands
            // before the equals sign.
            QCOMPARE(renderControlSet(config).value_or(QByteArray()).count("allowed_ip="), qsizetype(ranges));
        } catch (const ConfigError& error) {
            QVERIFY2(!refusal.isEmpty(), qPrintable(error.message));
            QCOMPARE(error.code, QString::fromLatin1(vant::tunnelwire::invalidConfig));
            // Only a fragment is looked for, which tells the two refusals apart, too many ranges
            // and too much text, without fixing the rest of the wording.
            QVERIFY2(error.message.contains(refusal), qPrintable(error.message));
        }
    }

    void logExcerptHidesKeys()
    {
        // Imitates a tool's error output that quotes the offending key. The key stands between
        // quote characters, so it has to be found inside a line and not only as a word of its own.
        const auto excerpt = logExcerpt(
            QStringLiteral("Key is not the correct length or format: `%1'\n").arg(privateKey).toUtf8());
        QVERIFY(!excerpt.contains(privateKey));
        QVERIFY(excerpt.contains(QLatin1String("(key hidden)")));
        // The text around the key must survive, or the log would lose the reason for the failure.
        QVERIFY(excerpt.startsWith(QLatin1String("Key is not the correct length")));
    }

    void interfaceNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("valid");
        QTest::newRow("zavo0") << "zavo0" << true;
        // Linux keeps interface names in 16 bytes including the closing zero, which leaves 15
        // characters; the next row is one over.
        QTest::newRow("15 characters") << "abcdefghijklmno" << true;
        QTest::newRow("16 characters") << "abcdefghijklmnop" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("slash") << "a/b" << false;
        QTest::newRow("space") << "a b" << false;
        // "." and ".." consist of a character that names may otherwise contain, but as path
        // components they would point at directories instead of an interface.
        QTest::newRow("dot") << "." << false;
        QTest::newRow("dot dot") << ".." << false;
        QTest::newRow("shell") << "$(id)" << false;
        QTest::newRow("non-ASCII") << QStringLiteral("завод") << false;
    }
    void interfaceNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, valid);
        QCOMPARE(isValidInterfaceName(name), valid);
    }

    // The helper only ever manages interfaces under its own prefix.
    void ownInterfaceNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("own");
        QTest::newRow("zavo0") << "zavo0" << true;
        QTest::newRow("test name") << "zavot41" << true;
        // The prefix takes 4 characters and the digits 11, which makes 15, so the general length
        // limit applies to own names as well.
        QTest::newRow("15 characters") << "zavo01234567890" << true;
        QTest::newRow("16 characters") << "zavo012345678901" << false;
        // At least one character has to follow the prefix; "zavot41" above shows that it need not
        // be a digit.
        QTest::newRow("prefix alone") << "zavo" << false;
        QTest::newRow("upper case") << "ZAVO0" << false;
        QTest::newRow("loopback") << "lo" << false;
        QTest::newRow("ethernet") << "eth0" << false;
        QTest::newRow("other WireGuard") << "wg0" << false;
        // The prefix counts only at the very start, and the upper-case row shows that case matters
        // too.
        QTest::newRow("prefix inside") << "xzavo0" << false;
        QTest::newRow("dot after prefix") << "zavo.0" << false;
    }
    void ownInterfaceNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, own);
        QCOMPARE(isOwnInterfaceName(name), own);
    }

    void displayNames()
    {
        QVERIFY(isValidDisplayName(QStringLiteral("VANT")));
        // Unlike interface names, display names may hold spaces and letters outside ASCII.
        QVERIFY(isValidDisplayName(QStringLiteral("ВАНТ 2")));
        QVERIFY(!isValidDisplayName(QString()));
        // A line break would split the name over two lines wherever it is written out, so it is
        // refused along with the empty name and one of 65 characters.
        QVERIFY(!isValidDisplayName(QStringLiteral("a\nb")));
        QVERIFY(!isValidDisplayName(QString(65, QLatin1Char('a'))));
    }
};

// Starts the tests with a QCoreApplication, so no display is needed. The .moc include after it is
// required because the Q_OBJECT class is defined in this .cpp file and not in a header.
QTEST_GUILESS_MAIN(TunnelConfigTest)
#include "tunnel_config_test.moc"
