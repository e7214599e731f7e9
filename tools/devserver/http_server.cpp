/*
 * Serves the backend over HTTPS on top of Qt's HTTP server. TlsListener accepts a socket, lets
 * guard() attach its size check, and hands the socket on after the handshake. handleRequest() then
 * asks the backend, which either has the answer ready or returns slow work that finishSlow() runs
 * on the thread pool and answers back on the server's thread. The listener and the server share
 * the count of open connections, and a property on the socket tells the idle timer that work is
 * under way.
 */
#include "http_server.h"

#include <QFile>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QPointer>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTimer>

#include <stdexcept>

namespace vant::devserver {

Q_LOGGING_CATEGORY(lcHttp, "vant.devserver.http")

namespace {

QByteArray methodName(QHttpServerRequest::Method m)
{
    switch (m) {
    case QHttpServerRequest::Method::Get: return "GET";
    case QHttpServerRequest::Method::Put: return "PUT";
    case QHttpServerRequest::Method::Delete: return "DELETE";
    case QHttpServerRequest::Method::Post: return "POST";
    case QHttpServerRequest::Method::Head: return "HEAD";
    case QHttpServerRequest::Method::Options: return "OPTIONS";
    case QHttpServerRequest::Method::Patch: return "PATCH";
    case QHttpServerRequest::Method::Connect: return "CONNECT";
    case QHttpServerRequest::Method::Trace: return "TRACE";
    default: return "UNKNOWN";
    }
}

// Header names compare without regard to case and the first match wins. A missing header gives an
// empty array, the same as one sent with an empty value.
QByteArray headerValue(const QHttpServerRequest& request, QByteArrayView name)
{
    for (const auto& [key, value] : request.headers()) {
        if (QByteArrayView(key).compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

// The answer as bytes on the wire, for answers written outside the HTTP layer's responder.
QByteArray rawAnswer(int status, const QJsonObject& body, const QByteArray& extraHeaders = {})
{
    const QByteArray json = QJsonDocument(body).toJson(QJsonDocument::Compact);
    // Each extra header must bring its own "\r\n", because Content-Length follows directly. That
    // length counts UTF-8 bytes, not characters, which matters for the Cyrillic error texts.
    return "HTTP/1.1 " + QByteArray::number(status) + " " + (status < 300 ? "OK" : "Error")
        + "\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n" + extraHeaders
        + "Content-Length: " + QByteArray::number(json.size()) + "\r\n\r\n" + json;
}

// Marks a connection whose request is being worked on; its idle time-out waits.
constexpr char busyProperty[] = "vantBusy";

// The TLS listener. Unlike Qt 6.4's QSslServer, which stops accepting for good once as many
// handshakes as its pending-connection limit have failed, it hands a connection on only
// once encrypted, counts and caps open connections itself, and bounds handshakes and idle
// time with timers of its own.
class TlsListener : public QTcpServer {
public:
    TlsListener(QSslConfiguration tls, ConnectionLimits limits, std::shared_ptr<int> open,
                std::function<void(QSslSocket*)> prepare, QObject* parent)
        : QTcpServer(parent), _tls(std::move(tls)), _limits(limits), _open(std::move(open)), _prepare(std::move(prepare))
    {
        // Out of descriptors (EMFILE) or another accept failure: keep listening, try again soon.
        connect(this, &QTcpServer::acceptError, this, [this](QAbstractSocket::SocketError error) {
            qCWarning(lcHttp, "accept failed (%d): %s; accepting again shortly", int(error), qPrintable(errorString()));
            pauseAccepting();
            // The listener is the timer's context object, so nothing is resumed if it is destroyed
            // within the 200 ms.
            QTimer::singleShot(std::chrono::milliseconds(200), this, [this] { resumeAccepting(); });
        });
    }

protected:
    // Takes over a fresh descriptor: checks the cap, counts the socket, starts the handshake
    // timer, then begins encryption. The HTTP layer learns of the socket only from the encrypted
    // handler below, so a failed handshake never reaches it.
    void incomingConnection(qintptr descriptor) override
    {
        auto* socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        // The check comes before the increment: with a cap of 256, the 256th connection still sees
        // 255 and is kept, the next one sees 256 and is closed. A refused socket has no destroyed
        // handler yet, so it cannot lower the count.
        if (*_open >= _limits.maxConnections) {
            qCWarning(lcHttp, "%d connections open: a new one is closed", *_open);
            socket->abort();
            socket->deleteLater();
            return;
        }
        ++*_open;
        // The lambda holds its own reference to the counter. HttpServer's members are destroyed
        // before its child objects, so sockets may still go away after the server has dropped its
        // own reference.
        connect(socket, &QObject::destroyed, [open = _open] { --*open; });
        connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);

        auto* timer = new QTimer(socket);
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, socket, [socket, timer] {
            // Work in progress only postpones the decision by another full interval; the timer
            // looks at the property again when it next fires.
            if (socket->property(busyProperty).toBool()) {
                timer->start();
                return;
            }
            qCInfo(lcHttp, "connection dropped after %lld ms without %s", qlonglong(timer->interval()),
                   socket->isEncrypted() ? "an answer" : "a finished handshake");
            socket->abort();
            socket->deleteLater();
        });
        timer->start(_limits.handshakeTimeout);
        connect(socket, &QSslSocket::encrypted, this, [this, socket, timer] {
            // This also replaces the interval, so the later start() calls without an argument use
            // the idle time-out and no longer the handshake one.
            timer->start(_limits.idleTimeout);
            // Every answer sent starts the idle time anew.
            connect(socket, &QIODevice::bytesWritten, timer, [timer] { timer->start(); });
            // The handshake ends long after incomingConnection() returned, so the socket has to be
            // queued and announced by hand here.
            addPendingConnection(socket);
            emit newConnection();
        });
        // Qt runs slots in the order they were connected, so this has to happen before the HTTP
        // layer gets the socket and connects its own.
        _prepare(socket);
        socket->setSslConfiguration(_tls);
        socket->startServerEncryption();
    }

private:
    QSslConfiguration _tls;
    ConnectionLimits _limits;
    std::shared_ptr<int> _open;
    std::function<void(QSslSocket*)> _prepare;
};

QByteArray readFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + path.toStdString());
    return f.readAll();
}

}  // namespace

HttpServer::HttpServer(Backend& backend, QSslConfiguration tls, ConnectionLimits limits, QObject* parent)
    : QAbstractHttpServer(parent), _backend(backend), _tls(std::move(tls)), _limits(limits)
{
}

// Answers already queued for this object are discarded with it, so their finish step does not run.
HttpServer::~HttpServer()
{
    // Work still running would post its answer to this object.
    _workers.waitForDone();
}

QSslConfiguration HttpServer::loadTls(const QString& certificatePath, const QString& keyPath)
{
    const auto chain = QSslCertificate::fromData(readFile(certificatePath), QSsl::Pem);
    // Only an elliptic-curve key is read; an RSA key file yields a null key and ends in the
    // exception below.
    const QSslKey key(readFile(keyPath), QSsl::Ec, QSsl::Pem);
    if (chain.isEmpty() || key.isNull())
        throw std::runtime_error("the server certificate or key cannot be loaded");
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.setLocalCertificateChain(chain);
    conf.setPrivateKey(key);
    conf.setProtocol(QSsl::TlsV1_2OrLater);
    conf.setPeerVerifyMode(QSslSocket::VerifyNone);  // clients do not present certificates
    return conf;
}

quint16 HttpServer::listenTls(const QHostAddress& address, quint16 port)
{
    auto* server = new TlsListener(_tls, _limits, _open, [this](QSslSocket* socket) { guard(socket); }, this);
    if (!server->listen(address, port)) {
        qCWarning(lcHttp, "cannot listen on %s:%u: %s", qPrintable(address.toString()), unsigned(port),
                  qPrintable(server->errorString()));
        delete server;
        return 0;
    }
    // Connections are accepted from the event loop, so none can slip in between listen() and this
    // call.
    bind(server);
    // The port is asked from the socket because a requested port of 0 lets the system choose one.
    return server->serverPort();
}

void HttpServer::guard(QTcpSocket* socket)
{
    // Connected before the HTTP layer sees the socket, so this runs first on every read:
    // it counts what arrived since the last answer and cuts an oversized request short.
    auto received = std::make_shared<qint64>(0);
    connect(socket, &QIODevice::bytesWritten, socket, [received](qint64) { *received = 0; });
    connect(socket, &QIODevice::readyRead, socket, [socket, received] {
        if (*received < 0) {
            socket->readAll();  // already refused: drop the rest
            return;
        }
        *received += socket->bytesAvailable();
        // The limit itself is still allowed: 1048576 bytes pass, 1048577 are refused.
        if (*received <= maxRequestBytes)
            return;
        *received = -1;
        // Emptying the buffer leaves the HTTP layer's own read handler, which runs next, nothing
        // to parse. disconnectFromHost() further down still sends the pending answer before it
        // closes, which abort() would not.
        socket->readAll();
        socket->write(rawAnswer(413, QJsonObject{{QStringLiteral("error"), QStringLiteral("Слишком большой запрос")}},
                                "Connection: close\r\n"));
        socket->disconnectFromHost();
        qCWarning(lcHttp, "request larger than %lld bytes refused", qlonglong(maxRequestBytes));
    });
}

// Either branch takes charge of the answer and returns true, which tells Qt that the request is
// handled. For slow work that happens before any answer exists, so method and path are passed on
// by value and outlive the request.
bool HttpServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket)
{
    const HttpRequest r{methodName(request.method()), request.url().path(), headerValue(request, "authorization"),
                        request.body()};
    Backend::Answer begun = _backend.begin(r);
    if (auto* slow = std::get_if<Backend::SlowAnswer>(&begun)) {
        finishSlow(std::move(*slow), r.method, r.path, socket);
        return true;
    }
    const HttpResponse& answer = std::get<HttpResponse>(begun);
    qCInfo(lcHttp, "%s %s -> %d", r.method.constData(), qPrintable(r.path), answer.status);
    auto responder = makeResponder(request, socket);
    responder.write(QJsonDocument(answer.body).toJson(QJsonDocument::Compact),
                    {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}},
                    QHttpServerResponder::StatusCode(answer.status));
    return true;
}

void HttpServer::finishSlow(Backend::SlowAnswer slow, QByteArray method, QString path, QTcpSocket* socket)
{
    // The work runs on a worker thread; its answer is written here, on this thread, to the
    // connection if it is still there.
    socket->setProperty(busyProperty, true);
    // Raised here and lowered in the queued call, both on the server's thread, so a plain int is
    // enough.
    ++_slowInFlight;
    QPointer<QTcpSocket> peer(socket);
    _workers.start([this, slow = std::move(slow), method = std::move(method), path = std::move(path), peer] {
        QString result = slow.work();
        // The queued call brings the result back to the server's thread, where the socket may be
        // used. finish runs there too, even when the client has gone, so whatever it does for the
        // backend still takes place.
        QMetaObject::invokeMethod(this, [this, finish = slow.finish, result = std::move(result), method, path, peer] {
            // Lowered before the early return below, so a vanished client does not leave the count
            // too high.
            --_slowInFlight;
            const HttpResponse answer = finish(result);
            qCInfo(lcHttp, "%s %s -> %d", method.constData(), qPrintable(path), answer.status);
            if (!peer || peer->state() != QAbstractSocket::ConnectedState)
                return;
            // Cleared before the write, so the idle time-out applies again; the bytes written then
            // restart the timer and reset guard()'s count.
            peer->setProperty(busyProperty, false);
            peer->write(rawAnswer(answer.status, answer.body));
        }, Qt::QueuedConnection);
    });
}

void HttpServer::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket)
{
    auto responder = makeResponder(request, socket);
    // Uses the same "error" field as the 413 answer in guard(), so a client finds the text in the
    // same place.
    responder.write(QJsonDocument(QJsonObject{{QStringLiteral("error"), QStringLiteral("Не найдено")}})
                        .toJson(QJsonDocument::Compact),
                    {{"Content-Type", "application/json"}}, QHttpServerResponder::StatusCode::NotFound);
}

}  // namespace vant::devserver
