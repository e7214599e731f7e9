#pragma once

#include "crypto.h"

#include <QHostAddress>
#include <QString>
#include <QStringList>

#include <optional>

namespace vant::devserver {

// An IPv4 address pool such as 10.77.0.0/24. The first host address belongs to the server's
// side of the tunnel; clients get the following ones.
struct AddressPool {
    quint32 network = 0;
    int prefix = 0;

    static std::optional<AddressPool> parse(const QString& text);
    QString text() const;
    quint32 firstClient() const { return network + 2; }
    quint32 lastClient() const { return network + (quint32(1) << (32 - prefix)) - 2; }
};

// What the tunnel configurations handed out carry, and how the server's own WireGuard side
// is reached.
struct WireGuardOptions {
    QString interfaceName;   // empty: no interface, a generated server key pair is used
    QString publicKey;       // the server's public key; empty: read from the interface
    QString endpoint = QStringLiteral("127.0.0.1:51820");
    QString dns;             // optional DNS line
    QString allowedIps;      // empty: the pool's network
    QString tool = QStringLiteral("wg");
};

struct Options {
    QString dataDir;
    QHostAddress listenAddress = QHostAddress::LocalHost;
    quint16 port = 8443;
    bool testPayments = true;
    QString price = QStringLiteral("299");  // the monthly price outside test mode
    qint64 tokenLifetimeSeconds = 24 * 3600;
    AddressPool pool = *AddressPool::parse(QStringLiteral("10.77.0.0/24"));
    WireGuardOptions wireGuard;
    HashCost hashCost = HashCost::Interactive;
    bool initOnly = false;
    int handshakeTimeoutSeconds = 10;  // a TLS handshake unfinished by then is dropped
    int idleTimeoutSeconds = 30;       // a connection without an answer for that long is dropped
    int maxConnections = 256;          // open connections beyond this are closed at once
};

// Parses the command line (arguments include the program name). On failure returns none and
// sets `error`; `--help` returns none with `error` holding the help text and `helpShown` set.
std::optional<Options> parseOptions(const QStringList& arguments, QString* error, bool* helpShown = nullptr);

}  // namespace vant::devserver
