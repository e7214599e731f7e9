/*
 * Reads the interface's public key and adds peers by running the configured tool once per call.
 * Both operations go through run(), which blocks the caller and turns a failed start, a timeout or
 * a bad exit into a WireGuardError.
 */
#include "wireguard.h"

#include <QHostAddress>
#include <QProcess>

namespace vant::devserver {

WireGuardInterface::WireGuardInterface(QString tool, QString interfaceName)
    : _tool(std::move(tool)), _name(std::move(interfaceName))
{
}

QByteArray WireGuardInterface::run(const QStringList& args) const
{
    QProcess proc;
    proc.start(_tool, args);
    if (!proc.waitForStarted(10000))
        throw WireGuardError("wg: cannot start " + _tool.toStdString());
    proc.closeWriteChannel();
    if (!proc.waitForFinished(15000)) {
        // The short wait after the kill lets the process be reaped before its QProcess is
        // destroyed.
        proc.kill();
        proc.waitForFinished(1000);
        throw WireGuardError("wg " + args.constFirst().toStdString() + ": timed out");
    }
    if (proc.exitStatus() != QProcess::NormalExit || proc.exitCode() != 0)
        throw WireGuardError("wg " + args.constFirst().toStdString() + " " + _name.toStdString() + " failed: "
                             + proc.readAllStandardError().trimmed().left(300).toStdString());
    return proc.readAllStandardOutput();
}

QString WireGuardInterface::publicKey() const
{
    const QString key = QString::fromLatin1(run({QStringLiteral("show"), _name, QStringLiteral("public-key")}).trimmed());
    // A WireGuard key is 32 bytes, or 44 base64 characters. An interface without a key answers
    // "(none)", which fails to decode.
    const auto decoded = QByteArray::fromBase64Encoding(key.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != 32)
        throw WireGuardError("wg show " + _name.toStdString() + " public-key: no key in the answer");
    return key;
}

// For a peer already on the interface, `wg set` replaces its allowed addresses.
void WireGuardInterface::addPeer(const QString& publicKey, quint32 address) const
{
    run({QStringLiteral("set"), _name, QStringLiteral("peer"), publicKey, QStringLiteral("allowed-ips"),
         QHostAddress(address).toString() + QStringLiteral("/32")});
}

}  // namespace vant::devserver
