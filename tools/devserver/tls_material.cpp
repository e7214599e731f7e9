/*
 * Prepares the files the server needs for TLS by running the openssl command line tool.
 * ensureTlsMaterial() makes the directories private, then creates a CA if its certificate or key
 * is missing, then a server key and certificate signed by that CA. The order matters, because the
 * signing step reads the CA files. Once all four files exist, a further call runs no openssl
 * command and just returns the paths.
 */
#include "tls_material.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <stdexcept>

namespace vant::devserver {

namespace {

constexpr auto privateFile = QFile::ReadOwner | QFile::WriteOwner;

// Blocks until openssl ends, for at most 60 seconds once it has started. The arguments must not be
// empty, since the first one names the command in the error text.
void runOpenssl(const QStringList& args)
{
    QProcess proc;
    proc.setProcessChannelMode(QProcess::MergedChannels);
    proc.start(QStringLiteral("openssl"), args);
    if (!proc.waitForStarted(10000))
        throw std::runtime_error("openssl could not be started (is it installed?)");
    // With its input closed, an openssl that asks a question reads end of file instead of waiting
    // for the timeout.
    proc.closeWriteChannel();
    const bool finished = proc.waitForFinished(60000);
    if (!finished || proc.exitStatus() != QProcess::NormalExit || proc.exitCode() != 0) {
        // openssl's output names files and options only, never key material.
        throw std::runtime_error("openssl " + args.constFirst().toStdString() + " failed: "
                                 + proc.readAll().trimmed().toStdString());
    }
}

void makePrivate(const QString& path)
{
    if (!QFile::setPermissions(path, privateFile))
        throw std::runtime_error("cannot restrict permissions of " + path.toStdString());
}

}  // namespace

TlsPaths TlsPaths::in(const QString& dataDir)
{
    const QString dir = QDir(dataDir).filePath(QStringLiteral("tls"));
    return {dir, dir + QStringLiteral("/ca.pem"), dir + QStringLiteral("/ca.key"),
            dir + QStringLiteral("/server.pem"), dir + QStringLiteral("/server.key")};
}

// A directory that already exists has its mode reset as well. Parents created on the way keep the
// default mode.
void ensurePrivateDir(const QString& path)
{
    if (!QDir().mkpath(path))
        throw std::runtime_error("cannot create directory " + path.toStdString());
    if (!QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        throw std::runtime_error("cannot restrict permissions of " + path.toStdString());
}

TlsPaths ensureTlsMaterial(const QString& dataDir)
{
    ensurePrivateDir(dataDir);
    const TlsPaths paths = TlsPaths::in(dataDir);
    // Keys are written into a private directory, so they are never readable by others,
    // not even before their own mode is set.
    ensurePrivateDir(paths.dir);

    const QString curve = QStringLiteral("ec_paramgen_curve:prime256v1");
    // A CA certificate without its key can't sign anything, so one missing file is enough to
    // replace both.
    const bool haveCa = QFile::exists(paths.caCertificate) && QFile::exists(paths.caKey);
    if (!haveCa) {
        // A certificate signed by the old CA wouldn't verify against the new one. It is removed
        // first, so that the check below issues another, even on a later start if creating the CA
        // fails now.
        QFile::remove(paths.serverCertificate);
        runOpenssl({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                    QStringLiteral("-pkeyopt"), curve, QStringLiteral("-nodes"), QStringLiteral("-keyout"), paths.caKey,
                    QStringLiteral("-out"), paths.caCertificate, QStringLiteral("-days"), QStringLiteral("3650"),
                    QStringLiteral("-subj"), QStringLiteral("/CN=VANT development CA"),
                    QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"),
                    QStringLiteral("-addext"), QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")});
        makePrivate(paths.caKey);
    }
    if (!QFile::exists(paths.serverCertificate) || !QFile::exists(paths.serverKey)) {
        // The request and the extension file are deleted with this directory when the block is
        // left, also by an exception.
        QTemporaryDir work(paths.dir + QStringLiteral("/work-XXXXXX"));
        if (!work.isValid())
            throw std::runtime_error("cannot create a temporary directory under " + paths.dir.toStdString());
        const QString csr = work.filePath(QStringLiteral("server.csr"));
        const QString ext = work.filePath(QStringLiteral("server.ext"));
        QFile extFile(ext);
        if (!extFile.open(QIODevice::WriteOnly))
            throw std::runtime_error("cannot write " + ext.toStdString());
        // Clients match the host they connect to against subjectAltName, so a server reached under
        // another name or address needs an entry here.
        extFile.write("subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n"
                      "basicConstraints=critical,CA:FALSE\n"
                      "keyUsage=critical,digitalSignature\n"
                      "extendedKeyUsage=serverAuth\n");
        // Closing writes out the buffered text before openssl reads the file.
        extFile.close();
        runOpenssl({QStringLiteral("req"), QStringLiteral("-new"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                    QStringLiteral("-pkeyopt"), curve, QStringLiteral("-nodes"), QStringLiteral("-keyout"),
                    paths.serverKey, QStringLiteral("-out"), csr, QStringLiteral("-subj"), QStringLiteral("/CN=localhost")});
        makePrivate(paths.serverKey);
        // The shift clears the top bit, so the random serial is never negative as a signed 64-bit
        // number: 0xffffffffffffffff becomes 0x7fffffffffffffff. A fresh serial also keeps
        // certificates reissued by the same CA distinguishable.
        runOpenssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), csr, QStringLiteral("-CA"),
                    paths.caCertificate, QStringLiteral("-CAkey"), paths.caKey, QStringLiteral("-set_serial"),
                    QStringLiteral("0x") + QString::number(QRandomGenerator::system()->generate64() >> 1, 16),
                    QStringLiteral("-days"), QStringLiteral("825"), QStringLiteral("-extfile"), ext,
                    QStringLiteral("-out"), paths.serverCertificate});
    }
    return paths;
}

}  // namespace vant::devserver
