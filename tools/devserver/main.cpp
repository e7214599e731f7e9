// vant-devserver: the local development backend. See docs/devserver.md.
#include "backend.h"
#include "http_server.h"
#include "options.h"
#include "store.h"
#include "tls_material.h"

#include <QCoreApplication>
#include <QDir>

#include <cstdio>
#include <exception>

using namespace vant::devserver;

// Exit code 2 means a bad command line, 1 a failure at run time, and 0 help, a finished
// --init-only or a normal end of the event loop.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vant-devserver"));

    QString problem;
    bool help = false;
    const auto options = parseOptions(QCoreApplication::arguments(), &problem, &help);
    if (!options) {
        // The same string carries the help text or the error, and only the help flag tells them
        // apart.
        std::fprintf(help ? stdout : stderr, "%s\n", qPrintable(problem));
        return help ? 0 : 2;
    }

    try {
        const TlsPaths tls = ensureTlsMaterial(options->dataDir);
        Store store(QDir(options->dataDir).filePath(QStringLiteral("devserver.sqlite")));
        std::fprintf(stderr, "data directory: %s\nCA certificate: %s\n", qPrintable(options->dataDir),
                     qPrintable(tls.caCertificate));
        if (options->initOnly)
            return 0;

        // Declaration order matters: the server is destroyed first and waits for its workers,
        // while the backend and store they may use still exist.
        Backend backend(store, BackendSettings::from(*options));
        backend.start();
        const ConnectionLimits limits{std::chrono::seconds(options->handshakeTimeoutSeconds),
                                      std::chrono::seconds(options->idleTimeoutSeconds), options->maxConnections};
        HttpServer server(backend, HttpServer::loadTls(tls.serverCertificate, tls.serverKey), limits);
        const quint16 port = server.listenTls(options->listenAddress, options->port);
        if (port == 0)
            return 1;
        std::fprintf(stderr, "test-mode payments: %s; server public key: %s\n", options->testPayments ? "on" : "off",
                     qPrintable(backend.serverPublicKey()));
        QString host = options->listenAddress.toString();
        if (options->listenAddress.protocol() == QAbstractSocket::IPv6Protocol)
            host = u'[' + host + u']';
        std::fprintf(stdout, "listening on https://%s:%u\n", qPrintable(host), unsigned(port));
        // Piped output is buffered, so without the flush a program waiting for this line to learn
        // the port might not see it.
        std::fflush(stdout);
        return app.exec();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vant-devserver: %s\n", e.what());
        return 1;
    }
}
