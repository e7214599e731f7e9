#pragma once

#include "options.h"

#include <QString>

#include <stdexcept>

namespace vant::devserver {

struct WireGuardError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The server's own WireGuard side, driven through the `wg` tool. Only public keys and
// addresses ever reach its command line.
class WireGuardInterface {
public:
    WireGuardInterface(QString tool, QString interfaceName);

    const QString& name() const { return _name; }
    // `wg show <if> public-key`.
    QString publicKey() const;
    // `wg set <if> peer <public key> allowed-ips <address>/32`.
    void addPeer(const QString& publicKey, quint32 address) const;

private:
    QByteArray run(const QStringList& args) const;

    QString _tool;
    QString _name;
};

}  // namespace vant::devserver
