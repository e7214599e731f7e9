#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>

namespace vant::tunneld {

// A configuration the helper refuses. `code` is a wire error code; `message` is for the
// user and never contains a value of the configuration (keys may be secret).
class ConfigError : public std::runtime_error {
public:
    ConfigError(QString code, QString message);
    QString code;
    QString message;
};

// The firewall mark of the tunnel's own UDP socket (wireguard-go or the kernel module); for a
// full tunnel wg-quick takes it as its routing table as well. The helper's firewall lets only
// packets that carry it reach the endpoint.
inline constexpr quint32 tunnelFirewallMark = 51820;

// What the parser takes at most: the text's length, and the allowed ranges of all peers
// together (a split tunnel of a country's address list has several thousand). Addresses and
// DNS entries stay at 256 each.
inline constexpr qsizetype maxConfigChars = 512 * 1024;
inline constexpr qsizetype maxAllowedRanges = 16 * 1024;

struct PeerConfig {
    QString publicKey;
    std::optional<QString> presharedKey;
    QStringList allowedIps;  // normalised CIDR texts
    std::optional<QString> endpoint;
    std::optional<int> persistentKeepalive;  // 0 = off
};

struct TunnelConfig {
    QString privateKey;
    QStringList addresses;  // CIDR texts
    QStringList dnsServers;  // IP addresses
    QStringList dnsSearch;   // domain names
    std::optional<int> mtu;
    std::optional<int> listenPort;
    QList<PeerConfig> peers;
};

// Parses a WireGuard configuration text strictly: only whitelisted keys, every value
// validated; hook keys (PreUp, PostUp, PreDown, PostDown) and SaveConfig are refused.
// Throws ConfigError.
TunnelConfig parseTunnelConfig(const QString& text);

// The configuration rewritten from parsed values only, for wg-quick: Interface (PrivateKey,
// Address, MTU, ListenPort; for a full tunnel FwMark, the helper's own mark, so that the very
// first handshake already carries it) and the peers. DNS is left out: the helper applies it
// itself. The parser takes back FwMark only with the helper's own mark.
QString renderWgQuickConfig(const TunnelConfig& config);

// Linux interface names: 1..15 characters of [A-Za-z0-9_=+.-], not "." or "..".
bool isValidInterfaceName(const QString& name);
// The names of the interfaces this helper creates and manages: "zavo" and 1..11 of [0-9a-z]
// ("zavo0" for the client). Nothing else is ever created, changed or deleted.
bool isOwnInterfaceName(const QString& name);
// Display names: 1..64 printable characters, no control characters.
bool isValidDisplayName(const QString& name);

}  // namespace vant::tunneld
