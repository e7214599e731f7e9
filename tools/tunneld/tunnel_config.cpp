/*
 * Turns WireGuard configuration text into a TunnelConfig, and a TunnelConfig back into text for
 * wg-quick. The parser goes line by line with the current section as its state, and passes values
 * through small check functions before it keeps them. A refusal is a ConfigError thrown from where
 * the problem shows, so a caller gets a complete config or none. Checks that need the whole text,
 * such as a missing key or a server address inside the tunnel's own ranges, run after the last
 * line. Unknown keys and sections are refused rather than skipped.
 */
#include "tunnel_config.h"

#include "tunnelwire/tunnel_protocol.h"

#include <QByteArray>
#include <QHostAddress>
#include <QRegularExpression>

#include <algorithm>

namespace vant::tunneld {

ConfigError::ConfigError(QString code_, QString message_)
    : std::runtime_error(message_.toStdString()), code(std::move(code_)), message(std::move(message_))
{
}

namespace {

constexpr int maxPeers = 64;
// Bounds the interface addresses, and the DNS servers and search names taken together; allowed
// ranges have a limit of their own.
constexpr int maxListEntries = 256;

[[noreturn]] void refuse(int lineNumber, const QString& what)
{
    throw ConfigError(QString::fromLatin1(tunnelwire::invalidConfig),
                      QStringLiteral("Конфигурация отклонена (строка %1): %2").arg(lineNumber).arg(what));
}

// A key: base64 of exactly 32 bytes.
bool isKey(const QString& value)
{
    static const QRegularExpression shape(QStringLiteral("^[A-Za-z0-9+/]{42}[AEIMQUYcgkosw048]=$"));
    return shape.match(value).hasMatch();
}

std::optional<int> parseInt(const QString& value, int low, int high)
{
    // Six digits cannot overflow an int, and signs, blanks or an empty text do not reach toInt().
    // Leading zeros pass: "0080" is 80. Both bounds are inclusive.
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,6}$"));
    if (!digits.match(value).hasMatch())
        return std::nullopt;
    const int number = value.toInt();
    if (number < low || number > high)
        return std::nullopt;
    return number;
}

// IPv4 strictly as four decimal numbers without leading zeros: the resolver would read
// "010.0.0.1" as octal and "10.1" as 10.0.0.1, which is not what was written.
bool isDottedQuad(const QString& value)
{
    static const QRegularExpression shape(
        QStringLiteral("^((25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])\\.){3}(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])$"));
    return shape.match(value).hasMatch();
}

// An IPv4 address (dotted quad) or an IPv6 address without a zone.
std::optional<QHostAddress> parseAddress(const QString& value)
{
    QHostAddress address;
    // A colon decides the family, since a dotted quad has none. The character test refuses a zone
    // such as "%eth0", which QHostAddress itself would accept.
    if (value.contains(QLatin1Char(':'))) {
        static const QRegularExpression v6Chars(QStringLiteral("^[0-9A-Fa-f:.]+$"));
        if (!v6Chars.match(value).hasMatch() || !address.setAddress(value)
            || address.protocol() != QHostAddress::IPv6Protocol)
            return std::nullopt;
        return address;
    }
    if (!isDottedQuad(value) || !address.setAddress(value))
        return std::nullopt;
    return address;
}

// An IPv4 address written as IPv6 ("::ffff:10.0.0.1"): the system would take it for an IPv6
// address (another interface address, another route) and never for the IPv4 one that was meant.
bool isMappedIPv4(QString text)
{
    text = text.section(QLatin1Char('/'), 0, 0);
    if (text.startsWith(QLatin1Char('[')))
        text = text.mid(1, text.indexOf(QLatin1Char(']')) - 1).section(QLatin1Char('%'), 0, 0);
    QHostAddress address;
    if (!text.contains(QLatin1Char(':')) || !address.setAddress(text) || address.protocol() != QHostAddress::IPv6Protocol)
        return false;
    const auto bytes = address.toIPv6Address();
    for (int i = 0; i < 10; ++i) {
        if (bytes[i] != 0)
            return false;
    }
    return bytes[10] == 0xff && bytes[11] == 0xff;
}

QString mappedIPv4Text(const QString& key)
{
    return QStringLiteral("в %1 адрес IPv4 записан как IPv6 (::ffff:…), укажите его как IPv4").arg(key);
}

// "address" or "address/prefix"; answers the normalised "address/prefix".
std::optional<QString> parseCidr(const QString& value)
{
    const auto slash = value.indexOf(QLatin1Char('/'));
    const QString addressText = slash < 0 ? value : value.left(slash);
    const auto address = parseAddress(addressText);
    if (!address)
        return std::nullopt;
    const bool v4 = address->protocol() == QHostAddress::IPv4Protocol;
    const int maxPrefix = v4 ? 32 : 128;
    int prefix = maxPrefix;
    if (slash >= 0) {
        const auto parsed = parseInt(value.mid(slash + 1), 0, maxPrefix);
        if (!parsed)
            return std::nullopt;
        prefix = *parsed;
    }
    return address->toString() + QLatin1Char('/') + QString::number(prefix);
}

bool isDomainName(const QString& value)
{
    // The lookahead bounds the whole name at 253 characters; a label has up to 63, with no hyphen
    // at either end. A dotted quad matches too, so callers must tell addresses apart themselves.
    static const QRegularExpression shape(QStringLiteral(
        "^(?=.{1,253}$)([A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)(\\.[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*\\.?$"));
    return shape.match(value).hasMatch();
}

// host:port with host an IPv4 address, a domain name or [IPv6].
std::optional<QString> parseEndpoint(const QString& value)
{
    QString host;
    QString port;
    if (value.startsWith(QLatin1Char('['))) {
        const auto close = value.indexOf(QLatin1String("]:"));
        if (close < 0)
            return std::nullopt;
        host = value.mid(1, close - 1);
        port = value.mid(close + 2);
        // A zone names an interface: nothing but the characters of interface names.
        const auto percent = host.indexOf(QLatin1Char('%'));
        if (percent >= 0) {
            static const QRegularExpression zone(QStringLiteral("^[A-Za-z0-9_.-]{1,15}$"));
            if (!zone.match(host.mid(percent + 1)).hasMatch())
                return std::nullopt;
            host.truncate(percent);
        }
        if (!host.contains(QLatin1Char(':')) || !parseAddress(host))
            return std::nullopt;
    } else {
        // The last colon splits host from port. An IPv6 address without brackets leaves colons in
        // the host, which isDomainName refuses.
        const auto colon = value.lastIndexOf(QLatin1Char(':'));
        if (colon <= 0)
            return std::nullopt;
        host = value.left(colon);
        port = value.mid(colon + 1);
        if (!isDomainName(host))
            return std::nullopt;
        // Names that the resolver reads as a number (octal, hex, short forms) must be a
        // plain dotted quad; a real top-level domain is never all digits.
        static const QRegularExpression numericLabel(QStringLiteral("^(0[xX][0-9A-Fa-f]*|[0-9]+)$"));
        const auto labels = host.split(QLatin1Char('.'), Qt::SkipEmptyParts);
        bool allNumeric = true;
        for (const auto& label : labels)
            allNumeric = allNumeric && numericLabel.match(label).hasMatch();
        const bool lastNumeric = !labels.isEmpty() && numericLabel.match(labels.last()).hasMatch();
        if ((allNumeric || lastNumeric) && !isDottedQuad(host))
            return std::nullopt;
    }
    if (!parseInt(port, 1, 65535))
        return std::nullopt;
    // The text is answered as written, so a zone cut off above for the check is still in it.
    return value;
}

QStringList splitList(const QString& value)
{
    QStringList items;
    // Empty items are dropped: "a,,b," gives two, and an empty value gives an empty list, which is
    // no error here.
    for (const auto& part : value.split(QLatin1Char(','))) {
        const auto item = part.trimmed();
        if (!item.isEmpty())
            items.append(item);
    }
    return items;
}

enum class Section { none, interface, peer };

[[noreturn]] void refuseWhole(const QString& what)
{
    throw ConfigError(QString::fromLatin1(tunnelwire::invalidConfig), QStringLiteral("Конфигурация отклонена: %1").arg(what));
}

// What parses but could never come up.
void refuseWhatCannotComeUp(const TunnelConfig& config)
{
    // IPv6 needs an MTU of 1280 at least: the kernel refuses IPv6 on a smaller link.
    if (config.mtu && *config.mtu < 1280) {
        bool ipv6 = false;
        for (const auto& address : config.addresses)
            ipv6 = ipv6 || address.contains(QLatin1Char(':'));
        for (const auto& peer : config.peers) {
            for (const auto& range : peer.allowedIps)
                ipv6 = ipv6 || range.contains(QLatin1Char(':'));
        }
        if (ipv6)
            refuseWhole(QStringLiteral("MTU %1 меньше 1280, а IPv6 работает только с MTU от 1280: увеличьте MTU "
                                       "или уберите адреса IPv6")
                            .arg(*config.mtu));
    }
    // A server address inside a split tunnel's ranges: the packets to the server would go into
    // the tunnel itself, and the tunnel would never come up. A range ending in "/0" is routed
    // with a firewall mark that keeps the server's packets outside.
    // Each range is read once, against the few servers (ten thousand ranges stay quick).
    QList<QHostAddress> servers;
    for (const auto& peer : config.peers) {
        if (!peer.endpoint)
            continue;
        // The port goes by the last colon, then the brackets and the zone: "[fe80::1%eth0]:51820"
        // becomes "fe80::1".
        auto host = peer.endpoint->left(peer.endpoint->lastIndexOf(QLatin1Char(':')));
        if (host.startsWith(QLatin1Char('[')))
            host = host.mid(1, host.size() - 2).section(QLatin1Char('%'), 0, 0);
        const QHostAddress server(host);
        if (!server.isNull())  // a name: only known once resolved
            servers.append(server);
    }
    if (servers.isEmpty())
        return;
    for (const auto& peer : config.peers) {
        for (const auto& range : peer.allowedIps) {
            if (range.endsWith(QLatin1String("/0")))
                continue;
            const auto subnet = QHostAddress::parseSubnet(range);
            for (const auto& server : servers) {
                if (server.isInSubnet(subnet))
                    refuseWhole(QStringLiteral("AllowedIPs включает адрес сервера (Endpoint), и связь с сервером "
                                               "ушла бы в сам туннель: уберите адрес сервера из AllowedIPs или "
                                               "укажите %1 для всего трафика")
                                    .arg(server.protocol() == QHostAddress::IPv6Protocol ? QStringLiteral("::/0")
                                                                                          : QStringLiteral("0.0.0.0/0")));
            }
        }
    }
}

}  // namespace

TunnelConfig parseTunnelConfig(const QString& text)
{
    if (text.size() > maxConfigChars)
        refuse(0, QStringLiteral("слишком длинный текст"));

    TunnelConfig config;
    Section section = Section::none;
    bool sawInterface = false;
    bool sawPrivateKey = false;
    int lineNumber = 0;
    qsizetype allowedRanges = 0;  // over all peers

    // "\r\n" comes first in the pattern, so a Windows line end counts as one break and the line
    // numbers stay right.
    static const QRegularExpression lineBreak(QStringLiteral("\\r\\n|\\n|\\r"));
    for (const auto& rawLine : text.split(lineBreak)) {
        ++lineNumber;
        QString line = rawLine;
        // A comment is cut off before the character check, so it may be in any script while keys
        // and values are ASCII.
        const auto hash = line.indexOf(QLatin1Char('#'));
        if (hash >= 0)
            line.truncate(hash);
        line = line.trimmed();
        if (line.isEmpty())
            continue;
        for (const auto ch : line) {
            // TAB is white space as for wg-quick; other control characters are refused.
            if ((ch.unicode() < 0x20 && ch != QLatin1Char('\t')) || ch.unicode() == 0x7f || ch.unicode() > 0x7e)
                refuse(lineNumber, QStringLiteral("недопустимый символ"));
        }

        if (line.startsWith(QLatin1Char('['))) {
            const auto name = line.toLower();
            if (name == QLatin1String("[interface]")) {
                if (sawInterface)
                    refuse(lineNumber, QStringLiteral("второй раздел [Interface]"));
                sawInterface = true;
                section = Section::interface;
            } else if (name == QLatin1String("[peer]")) {
                if (config.peers.size() >= maxPeers)
                    refuse(lineNumber, QStringLiteral("слишком много разделов [Peer]"));
                // Appended at the header itself, so that a key line in a peer section always has a
                // last peer to write to.
                config.peers.append(PeerConfig{});
                section = Section::peer;
            } else {
                refuse(lineNumber, QStringLiteral("неизвестный раздел"));
            }
            continue;
        }

        // The first sign splits the line, so the "=" that ends a base64 key stays in the value.
        const auto equals = line.indexOf(QLatin1Char('='));
        if (equals <= 0)
            refuse(lineNumber, QStringLiteral("строка без «ключ = значение»"));
        const auto key = line.left(equals).trimmed();
        const auto lowerKey = key.toLower();
        const auto value = line.mid(equals + 1).trimmed();
        // Taken before the line adds to the list: when a peer with 3 ranges gets a line with 2
        // more, the total grows by 2, not 5.
        const auto rangesBefore = config.peers.isEmpty() ? 0 : config.peers.last().allowedIps.size();

        static const QStringList hooks{QStringLiteral("preup"), QStringLiteral("postup"),
                                       QStringLiteral("predown"), QStringLiteral("postdown"),
                                       QStringLiteral("saveconfig")};
        // Tested before the section and the other keys, so that a hook gets its own error code
        // wherever it stands.
        if (hooks.contains(lowerKey)) {
            throw ConfigError(QString::fromLatin1(tunnelwire::hooksRefused),
                              QStringLiteral("Конфигурация отклонена (строка %1): ключ %2 запрещён")
                                  .arg(lineNumber)
                                  .arg(key));
        }
        static const QRegularExpression keyShape(QStringLiteral("^[A-Za-z]{1,32}$"));
        // Messages quote a key only when it is 1 to 32 letters; otherwise they show "?".
        const QString shownKey = keyShape.match(key).hasMatch() ? key : QStringLiteral("?");
        // This always throws, which is why the code after a call to it can use the value without
        // another test.
        const auto bad = [&] { refuse(lineNumber, QStringLiteral("недопустимое значение %1").arg(shownKey)); };
        const auto appendCidrs = [&](QStringList& list) {
            for (const auto& item : splitList(value)) {
                if (isMappedIPv4(item))
                    refuse(lineNumber, mappedIPv4Text(shownKey));
                const auto cidr = parseCidr(item);
                if (!cidr)
                    bad();
                list.append(*cidr);
            }
        };

        if (section == Section::none)
            refuse(lineNumber, QStringLiteral("ключ вне раздела"));

        // In both sections a key with a single value may be repeated and the last one counts,
        // while Address, DNS and AllowedIPs add up over their lines.
        if (section == Section::interface) {
            if (lowerKey == QLatin1String("privatekey")) {
                if (!isKey(value))
                    bad();
                config.privateKey = value;
                sawPrivateKey = true;
            } else if (lowerKey == QLatin1String("address")) {
                appendCidrs(config.addresses);
            } else if (lowerKey == QLatin1String("dns")) {
                for (const auto& item : splitList(value)) {
                    if (isMappedIPv4(item))
                        refuse(lineNumber, mappedIPv4Text(shownKey));
                    // "10.1" is no address to parseAddress but passes as a domain name; without
                    // this test a mistyped address would land among the search names.
                    static const QRegularExpression numeric(QStringLiteral("^[0-9.]+$"));
                    if (const auto address = parseAddress(item))
                        config.dnsServers.append(address->toString());
                    else if (isDomainName(item) && !numeric.match(item).hasMatch())
                        config.dnsSearch.append(item);
                    else
                        bad();
                }
            } else if (lowerKey == QLatin1String("mtu")) {
                config.mtu = parseInt(value, 576, 9000);
                if (!config.mtu)
                    bad();
            } else if (lowerKey == QLatin1String("fwmark") && value == QString::number(tunnelFirewallMark)) {
                // The helper's own mark, as its rewrite for wg-quick carries it: nothing to keep.
            } else if (lowerKey == QLatin1String("listenport")) {
                config.listenPort = parseInt(value, 1, 65535);
                if (!config.listenPort)
                    bad();
            } else {
                // FwMark with a value other than the helper's own ends here as well.
                refuse(lineNumber, QStringLiteral("неизвестный ключ %1").arg(shownKey));
            }
        } else {
            auto& peer = config.peers.last();
            if (lowerKey == QLatin1String("publickey")) {
                if (!isKey(value))
                    bad();
                peer.publicKey = value;
            } else if (lowerKey == QLatin1String("presharedkey")) {
                if (!isKey(value))
                    bad();
                peer.presharedKey = value;
            } else if (lowerKey == QLatin1String("allowedips")) {
                appendCidrs(peer.allowedIps);
            } else if (lowerKey == QLatin1String("endpoint")) {
                if (isMappedIPv4(value.section(QLatin1String("]:"), 0, 0) + QLatin1Char(']')))
                    refuse(lineNumber, mappedIPv4Text(shownKey));
                peer.endpoint = parseEndpoint(value);
                if (!peer.endpoint)
                    bad();
            } else if (lowerKey == QLatin1String("persistentkeepalive")) {
                // "off" is kept as 0 and written back as 0; without the key the value stays unset.
                peer.persistentKeepalive = value.compare(QLatin1String("off"), Qt::CaseInsensitive) == 0
                    ? std::optional<int>(0)
                    : parseInt(value, 0, 65535);
                if (!peer.persistentKeepalive)
                    bad();
            } else {
                refuse(lineNumber, QStringLiteral("неизвестный ключ %1").arg(shownKey));
            }
        }
        if (lowerKey == QLatin1String("allowedips") && !config.peers.isEmpty())
            allowedRanges += config.peers.last().allowedIps.size() - rangesBefore;
        // Checked after each key line, so a list can pass its limit by no more than the items of
        // one line.
        if (config.addresses.size() > maxListEntries || config.dnsServers.size() + config.dnsSearch.size() > maxListEntries
            || allowedRanges > maxAllowedRanges)
            refuse(lineNumber, QStringLiteral("слишком длинный список"));
    }

    if (!sawInterface)
        refuse(lineNumber, QStringLiteral("нет раздела [Interface]"));
    if (!sawPrivateKey)
        refuse(lineNumber, QStringLiteral("нет ключа PrivateKey"));
    if (config.peers.isEmpty())
        refuse(lineNumber, QStringLiteral("нет раздела [Peer]"));
    for (const auto& peer : config.peers) {
        if (peer.publicKey.isEmpty())
            refuse(lineNumber, QStringLiteral("у раздела [Peer] нет ключа PublicKey"));
    }
    // Runs last because the MTU, the addresses and the peers may come in any order in the text.
    refuseWhatCannotComeUp(config);
    return config;
}

// The text holds the private and preshared keys in clear. DNS servers and search names are not
// written, so a config parsed back from it has none.
QString renderWgQuickConfig(const TunnelConfig& config)
{
    QString out;
    out += QStringLiteral("[Interface]\nPrivateKey = %1\n").arg(config.privateKey);
    // One range ending in "/0" in any peer is enough. It is the same test that exempts a range
    // from the server check, so the ranges let through there are the ones that get the mark here.
    const bool full = std::any_of(config.peers.cbegin(), config.peers.cend(), [](const PeerConfig& peer) {
        return std::any_of(peer.allowedIps.cbegin(), peer.allowedIps.cend(),
                           [](const QString& range) { return range.endsWith(QStringLiteral("/0")); });
    });
    if (full)
        out += QStringLiteral("FwMark = %1\n").arg(tunnelFirewallMark);
    if (!config.addresses.isEmpty())
        out += QStringLiteral("Address = %1\n").arg(config.addresses.join(QStringLiteral(", ")));
    if (config.mtu)
        out += QStringLiteral("MTU = %1\n").arg(*config.mtu);
    if (config.listenPort)
        out += QStringLiteral("ListenPort = %1\n").arg(*config.listenPort);
    for (const auto& peer : config.peers) {
        out += QStringLiteral("\n[Peer]\nPublicKey = %1\n").arg(peer.publicKey);
        if (peer.presharedKey)
            out += QStringLiteral("PresharedKey = %1\n").arg(*peer.presharedKey);
        if (!peer.allowedIps.isEmpty())
            out += QStringLiteral("AllowedIPs = %1\n").arg(peer.allowedIps.join(QStringLiteral(", ")));
        if (peer.endpoint)
            out += QStringLiteral("Endpoint = %1\n").arg(*peer.endpoint);
        if (peer.persistentKeepalive)
            out += QStringLiteral("PersistentKeepalive = %1\n").arg(*peer.persistentKeepalive);
    }
    return out;
}

bool isValidInterfaceName(const QString& name)
{
    // Linux interface names have at most 15 characters; "." and ".." fit the pattern, but Linux
    // refuses them as names.
    static const QRegularExpression shape(QStringLiteral("^[A-Za-z0-9_=+.-]{1,15}$"));
    return shape.match(name).hasMatch() && name != QLatin1String(".") && name != QLatin1String("..");
}

bool isOwnInterfaceName(const QString& name)
{
    // Four fixed characters and up to 11 more stay within 15, so a name that passes here passes
    // isValidInterfaceName too.
    static const QRegularExpression shape(QStringLiteral("^zavo[0-9a-z]{1,11}$"));
    return shape.match(name).hasMatch();
}

bool isValidDisplayName(const QString& name)
{
    if (name.isEmpty() || name.size() > 64)
        return false;
    // The loop goes by UTF-16 units, and half of a surrogate pair does not count as printable, so
    // a character beyond U+FFFF is refused.
    for (const auto ch : name) {
        if (!ch.isPrint())
            return false;
    }
    return true;
}

}  // namespace vant::tunneld
