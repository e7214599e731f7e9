#pragma once

#include "backend.h"

#include <QAbstractHttpServer>
#include <QHostAddress>
#include <QSslConfiguration>
#include <QThreadPool>

#include <chrono>
#include <memory>

namespace vant::devserver {

// How long and how many connections the server keeps.
struct ConnectionLimits {
    // A TLS handshake that has not finished by then is dropped.
    std::chrono::milliseconds handshakeTimeout{10000};
    // A connection without a finished answer for that long (idle, or sending its request too
    // slowly) is dropped; a request whose slow work is running does not count.
    std::chrono::milliseconds idleTimeout{30000};
    // Open connections (handshakes included) beyond this are closed at once.
    int maxConnections = 256;
};

// HTTPS front of the backend. Every request, known or not, gets a JSON answer. Password
// hashing runs on worker threads, so one slow request never holds up the others.
class HttpServer : public QAbstractHttpServer {
    Q_OBJECT
public:
    // A connection that sends more than this many bytes before it gets an answer is refused
    // with 413 and closed, so a huge request never sits whole in memory.
    static constexpr qint64 maxRequestBytes = 1024 * 1024;

    HttpServer(Backend& backend, QSslConfiguration tls, ConnectionLimits limits = {}, QObject* parent = nullptr);
    ~HttpServer() override;

    // Connections open now, TLS handshakes included.
    int openConnections() const { return *_open; }
    // Requests whose slow work (password hashing) is queued or running on a worker thread.
    int slowWorkInFlight() const { return _slowInFlight; }
    // The threads that slow work runs on (tests hold them busy to catch work in flight).
    QThreadPool& workers() { return _workers; }

    // Listens on `address`:`port` (0: any free port); answers the port, or 0 on failure.
    quint16 listenTls(const QHostAddress& address, quint16 port);

    // Server TLS configuration from the certificate and key files (PEM).
    static QSslConfiguration loadTls(const QString& certificatePath, const QString& keyPath);

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    void guard(QTcpSocket* socket);
    void finishSlow(Backend::SlowAnswer slow, QByteArray method, QString path, QTcpSocket* socket);

    Backend& _backend;
    QSslConfiguration _tls;
    ConnectionLimits _limits;
    std::shared_ptr<int> _open = std::make_shared<int>(0);
    int _slowInFlight = 0;
    QThreadPool _workers;
};

}  // namespace vant::devserver
