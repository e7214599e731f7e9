#pragma once

#include "tunnel_backend.h"

#include <QSet>

namespace vant::tunneld {

// WireGuard on Linux: wg-quick brings the interface up from a configuration that the
// helper parsed and rewrote (no hooks survive the rewrite), with the kernel module when
// present and wireguard-go otherwise. DNS goes through resolvconf or resolvectl.
class WireGuardBackend : public TunnelBackend {
public:
    // `stateDirectory`: root-owned, mode 0700; holds "<interface>.conf" while a tunnel is up.
    explicit WireGuardBackend(QString stateDirectory);
    QString name() const override;
    QCoro::Task<void> up(QString interfaceName, TunnelConfig config) override;
    QCoro::Task<void> down(QString interfaceName) override;
    QCoro::Task<LinkState> probe(QString interfaceName) override;

    QString configPath(const QString& interfaceName) const;

private:
    QCoro::Task<bool> _interfaceExists(QString interfaceName);
    QCoro::Task<void> _applyDns(QString interfaceName, TunnelConfig config);
    QCoro::Task<void> _removeDns(QString interfaceName);

    QString _stateDirectory;
};

}  // namespace vant::tunneld
