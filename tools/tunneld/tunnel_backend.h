#pragma once

#include "tunnel_config.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>
#include <stdexcept>

namespace vant::tunneld {

// A failure of the system work behind a tunnel (bringing it up or down). `message` is
// for the user; details go to the helper's own log.
class BackendError : public std::runtime_error {
public:
    explicit BackendError(QString message_)
        : std::runtime_error(message_.toStdString()), message(std::move(message_))
    {
    }
    QString message;
};

// What the system shows of a tunnel interface.
enum class LinkState { absent, waitingForHandshake, handshaken };

// The operating-system side of the helper. The Linux backends drive WireGuard; a Windows
// backend would implement the same three operations.
class TunnelBackend {
public:
    virtual ~TunnelBackend() = default;
    // A short name for the log ("wireguard", "simulated").
    virtual QString name() const = 0;
    // Creates and configures the interface (addresses, routes, DNS). Throws BackendError;
    // on failure nothing of the interface is left behind.
    virtual QCoro::Task<void> up(QString interfaceName, TunnelConfig config) = 0;
    // Removes the interface and everything `up` set; a missing interface is no failure.
    virtual QCoro::Task<void> down(QString interfaceName) = 0;
    virtual QCoro::Task<LinkState> probe(QString interfaceName) = 0;
};

}  // namespace vant::tunneld
