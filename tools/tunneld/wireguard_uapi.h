#pragma once

// WireGuard's own formats, the same on every system: the configuration `wg setconf` reads, the
// cross-platform control protocol ("set"/"get") of wireguard-go's control socket, and the
// status `wg show ... dump` prints. No system call: a driver of any platform uses them.

#include "tunnel_backend.h"
#include "tunnel_config.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <optional>

namespace vant::tunneld {

// Whether any peer takes all traffic of a family (an allowed range ending in "/0").
bool isFullTunnel(const TunnelConfig& config);
// The configuration for `wg setconf`: keys, listen port, a full tunnel's firewall mark and the
// peers, nothing of wg-quick's own.
QString renderWgConfig(const TunnelConfig& config);
// wireguard-go's "set" operation for the configuration (hexadecimal keys; a full tunnel's
// firewall mark); none when an endpoint is a name, which only `wg` resolves.
std::optional<QByteArray> renderControlSet(const TunnelConfig& config);
// One operation on wireguard-go's control socket: the request, then its whole answer (which
// ends in a blank line); empty when no whole answer came within `limit`. A refused connect
// (the socket file exists before wireguard-go listens) is tried again within the limit; a
// peer that closes ends the exchange at once.
QCoro::Task<QByteArray> controlExchange(QString controlPath, QByteArray request, std::chrono::milliseconds limit);

// Reads the answer of WireGuard's "get" operation (wireguard-go's control socket).
PeerStatus parseUapiStatus(const QByteArray& answer);
// Reads `wg show <interface> dump`.
PeerStatus parseWgDump(const QByteArray& dump);

}  // namespace vant::tunneld
