#pragma once

#include "tunnel_backend.h"

#include <QHash>

#include <chrono>

namespace vant::tunneld {

// Walks the same stages with no network change: an interface "exists" after up(), and its
// first handshake happens `handshakeAfter` later. For development without root.
class SimulatedBackend : public TunnelBackend {
public:
    explicit SimulatedBackend(std::chrono::milliseconds handshakeAfter = std::chrono::milliseconds(500));
    QString name() const override;
    QCoro::Task<void> up(QString interfaceName, TunnelConfig config) override;
    QCoro::Task<void> down(QString interfaceName) override;
    QCoro::Task<LinkState> probe(QString interfaceName) override;

private:
    std::chrono::milliseconds _handshakeAfter;
    QHash<QString, qint64> _upSince;  // interface -> monotonic ms when it came up
};

}  // namespace vant::tunneld
