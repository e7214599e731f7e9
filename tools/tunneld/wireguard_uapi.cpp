/*
 * Writes one tunnel configuration in WireGuard's two input forms, the text that `wg setconf` reads
 * and the "set" request of the control socket, and reads peer status back from either side.
 * renderControlSet builds a request, controlExchange carries it over a local socket, and
 * parseUapiStatus reads the answer to a "get". When renderControlSet returns nothing,
 * renderWgConfig can still express the same configuration. Both parsers fold all peers into one
 * PeerStatus: the newest handshake and the summed byte counts.
 */
#include "wireguard_uapi.h"

#include <QCoroLocalSocket>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QLocalSocket>

#include <QCoro/QCoroTimer>

#include <algorithm>

namespace vant::tunneld {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

// Path and request are taken by value because the coroutine suspends: references could dangle once
// the caller's temporaries are gone.
QCoro::Task<QByteArray> controlExchange(QString controlPath, QByteArray request, std::chrono::milliseconds limit)
{
    // One deadline covers connecting, pauses and reading together. An expired deadline has 0 ms
    // remaining, which `left` raises to 1 ms, so the loops end through their own hasExpired()
    // checks.
    const QDeadlineTimer deadline(limit);
    const auto left = [&deadline] {
        return std::max<std::chrono::milliseconds>(std::chrono::milliseconds(deadline.remainingTime()),
                                                   std::chrono::milliseconds(1));
    };
    QLocalSocket control;
    // Between wireguard-go's bind and its listen the socket file is there but refuses: a
    // refused connect is tried again, a little later each time, until the limit.
    auto pause = 2ms;
    for (;;) {
        control.connectToServer(controlPath);
        // A refused connect fails inside connectToServer already: nothing to wait for then.
        bool connected = control.state() == QLocalSocket::ConnectedState;
        if (control.state() == QLocalSocket::ConnectingState)
            connected = co_await qCoro(control).waitForConnected(left());
        if (connected)
            break;
        // The error is taken before abort(), which puts the socket back to unconnected so that the
        // next round can call connectToServer again. Only a refusing or absent socket is retried;
        // any other error ends the exchange.
        const auto error = control.error();
        control.abort();
        if ((error != QLocalSocket::ConnectionRefusedError && error != QLocalSocket::ServerNotFoundError)
            || deadline.hasExpired())
            co_return QByteArray();
        // The pauses run 2, 4, 8, 16, 32 and then 50 ms, each cut to the time left.
        co_await QCoro::sleepFor(std::min<std::chrono::milliseconds>(pause, left()));
        pause = std::min<std::chrono::milliseconds>(pause * 2, 50ms);
    }
    control.write(request);
    QByteArray answer;
    // The answer may arrive in pieces, even split between the two newlines, so the end is looked
    // for in everything gathered so far.
    while (!answer.endsWith("\n\n")) {
        // What came before the peer closed is still read; a closed socket is never waited on.
        if (control.isOpen() && control.bytesAvailable() > 0) {
            answer += control.readAll();
            continue;
        }
        if (control.state() != QLocalSocket::ConnectedState || deadline.hasExpired())
            break;
        const bool readable = co_await qCoro(control).waitForReadyRead(left());
        if (!readable)
            break;
    }
    // A partial answer is dropped, so a caller never parses half a status.
    if (!answer.endsWith("\n\n"))
        co_return QByteArray();
    co_return answer;
}

bool isFullTunnel(const TunnelConfig& config)
{
    for (const auto& peer : config.peers) {
        for (const auto& range : peer.allowedIps) {
            if (range.endsWith(u"/0"_s))
                return true;
        }
    }
    return false;
}

QString renderWgConfig(const TunnelConfig& config)
{
    // Each line is formatted alone and then appended, so a percent sign in an earlier value, such
    // as an endpoint's zone, is never taken for a placeholder.
    QString out = u"[Interface]\nPrivateKey = %1\n"_s.arg(config.privateKey);
    if (config.listenPort)
        out += u"ListenPort = %1\n"_s.arg(*config.listenPort);
    if (isFullTunnel(config))
        out += u"FwMark = %1\n"_s.arg(tunnelFirewallMark);
    for (const auto& peer : config.peers) {
        out += u"\n[Peer]\nPublicKey = %1\n"_s.arg(peer.publicKey);
        if (peer.presharedKey)
            out += u"PresharedKey = %1\n"_s.arg(*peer.presharedKey);
        if (!peer.allowedIps.isEmpty())
            out += u"AllowedIPs = %1\n"_s.arg(peer.allowedIps.join(u", "_s));
        if (peer.endpoint)
            out += u"Endpoint = %1\n"_s.arg(*peer.endpoint);
        if (peer.persistentKeepalive)
            out += u"PersistentKeepalive = %1\n"_s.arg(*peer.persistentKeepalive);
    }
    return out;
}

std::optional<QByteArray> renderControlSet(const TunnelConfig& config)
{
    // A 44-character base64 key decodes to 32 bytes and becomes 64 hexadecimal digits.
    const auto hexKey = [](const QString& base64) { return QByteArray::fromBase64(base64.toLatin1()).toHex(); };
    QByteArray out = "set=1\nprivate_key=" + hexKey(config.privateKey) + '\n';
    if (config.listenPort)
        out += "listen_port=" + QByteArray::number(*config.listenPort) + '\n';
    if (isFullTunnel(config))
        out += "fwmark=" + QByteArray::number(tunnelFirewallMark) + '\n';
    // Interface settings must come before this point: each public_key line opens a peer, and the
    // lines after it belong to that peer.
    out += "replace_peers=true\n";
    for (const auto& peer : config.peers) {
        out += "public_key=" + hexKey(peer.publicKey) + '\n';
        if (peer.presharedKey)
            out += "preshared_key=" + hexKey(*peer.presharedKey) + '\n';
        if (peer.endpoint) {
            // The control socket takes plain addresses only; `wg` resolves a name and reads a
            // zone.
            const auto host = peer.endpoint->left(peer.endpoint->lastIndexOf(u':'));
            const bool literal = host.startsWith(u'[') ? !host.contains(u'%')
                                                       : QHostAddress(host).protocol() == QAbstractSocket::IPv4Protocol;
            if (!literal)
                return std::nullopt;
            out += "endpoint=" + peer.endpoint->toLatin1() + '\n';
        }
        if (peer.persistentKeepalive)
            out += "persistent_keepalive_interval=" + QByteArray::number(*peer.persistentKeepalive) + '\n';
        out += "replace_allowed_ips=true\n";
        for (const auto& range : peer.allowedIps)
            out += "allowed_ip=" + range.toLatin1() + '\n';
    }
    // The extra newline forms the blank line that ends the request.
    return out + '\n';
}

PeerStatus parseUapiStatus(const QByteArray& answer)
{
    PeerStatus status;
    qint64 seconds = 0;
    const auto lines = answer.split('\n');
    // Relies on the seconds line coming before its nanoseconds line: 1700000000 and 250000000 give
    // 1700000000250 ms.
    const auto takeHandshake = [&](qint64 nanoseconds) {
        status.latestHandshakeMs = std::max(status.latestHandshakeMs, seconds * 1000 + nanoseconds / 1000000);
    };
    for (const auto& line : lines) {
        const auto equals = line.indexOf('=');
        if (equals <= 0)
            continue;
        const auto key = line.left(equals);
        const auto value = line.mid(equals + 1);
        if (key == "last_handshake_time_sec")
            seconds = value.toLongLong();
        else if (key == "last_handshake_time_nsec")
            takeHandshake(value.toLongLong());
        else if (key == "rx_bytes")
            status.receivedBytes += value.toULongLong();
        else if (key == "tx_bytes")
            status.sentBytes += value.toULongLong();
    }
    return status;
}

PeerStatus parseWgDump(const QByteArray& dump)
{
    PeerStatus status;
    // First line: the interface; then one line per peer:
    // key, preshared key, endpoint, allowed ips, latest handshake (s), rx, tx, keep-alive.
    const auto lines = dump.split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const auto fields = lines[i].split('\t');
        // The newline at the end of the dump leaves an empty last entry, which is skipped here.
        // Seven fields are enough, as the keep-alive is not read.
        if (fields.size() < 7)
            continue;
        status.latestHandshakeMs = std::max(status.latestHandshakeMs, fields[4].toLongLong() * 1000);
        status.receivedBytes += fields[5].toULongLong();
        status.sentBytes += fields[6].toULongLong();
    }
    return status;
}

}  // namespace vant::tunneld
