#pragma once

#include "backend.h"

#include <QAbstractHttpServer>
#include <QHostAddress>
#include <QSslConfiguration>

namespace vant::devserver {

// HTTPS front of the backend. Every request, known or not, gets a JSON answer.
class HttpServer : public QAbstractHttpServer {
    Q_OBJECT
public:
    // A connection that sends more than this many bytes before it gets an answer is refused
    // with 413 and closed, so a huge request never sits whole in memory.
    static constexpr qint64 maxRequestBytes = 1024 * 1024;

    HttpServer(Backend& backend, QSslConfiguration tls, QObject* parent = nullptr);

    // Listens on `address`:`port` (0: any free port); answers the port, or 0 on failure.
    quint16 listenTls(const QHostAddress& address, quint16 port);

    // Server TLS configuration from the certificate and key files (PEM).
    static QSslConfiguration loadTls(const QString& certificatePath, const QString& keyPath);

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    void guard(QTcpSocket* socket);

    Backend& _backend;
    QSslConfiguration _tls;
};

}  // namespace vant::devserver
