#pragma once

#include <QString>

namespace vant::devserver {

// The local CA and the server certificate signed by it, kept under <data>/tls:
// ca.pem, ca.key, server.pem, server.key (keys mode 0600, the directory 0700).
struct TlsPaths {
    QString dir;
    QString caCertificate;
    QString caKey;
    QString serverCertificate;
    QString serverKey;

    static TlsPaths in(const QString& dataDir);
};

// Creates what is missing with the openssl command line: a CA when there is none (and then a
// new server certificate), a server certificate for localhost and 127.0.0.1 when there is
// none. Throws std::runtime_error with a short text when openssl fails.
TlsPaths ensureTlsMaterial(const QString& dataDir);

// Creates `path` (and parents) when missing and makes it private to the user (0700).
void ensurePrivateDir(const QString& path);

}  // namespace vant::devserver
