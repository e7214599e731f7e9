#pragma once

#include "tunnel_backend.h"

#include <chrono>
#include <optional>

namespace vant::tunneld {

// Walks the same stages with no network change, for development and tests without root.
// A tunnel "exists" while its file "<interface>.simulated" is in the state directory, so a
// helper that was killed and restarted finds it up again; the first handshake happens
// `handshakeAfter` after up() (never when none).
class SimulatedBackend : public TunnelBackend {
public:
    struct Options {
        std::optional<std::chrono::milliseconds> handshakeAfter = std::chrono::milliseconds(500);
        // How long up() takes (it can be cancelled meanwhile).
        std::chrono::milliseconds upDuration{0};
    };

    SimulatedBackend(QString stateDirectory, Options options);
    QString name() const override;
    QCoro::Task<void> up(QString interfaceName, TunnelConfig config, std::shared_ptr<Cancellation> cancellation,
                         std::chrono::milliseconds limit) override;
    QCoro::Task<void> down(QString interfaceName) override;
    Presence presence(const QString& interfaceName) override;
    QCoro::Task<PeerStatus> peerStatus(QString interfaceName) override;
    QStringList leftovers() const override;

    // Every tunnel vanishes as if its interface had been deleted outside the helper.
    void vanish();
    // A new handshake happens now on every tunnel that is up.
    void handshakeNow();

private:
    QString _path(const QString& interfaceName) const;

    QString _stateDirectory;
    Options _options;
    quint64 _sent = 0;
};

}  // namespace vant::tunneld
