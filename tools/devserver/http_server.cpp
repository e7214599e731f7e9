#include "http_server.h"

#include <QFile>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QPointer>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>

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

QByteArray headerValue(const QHttpServerRequest& request, QByteArrayView name)
{
    for (const auto& [key, value] : request.headers()) {
        if (QByteArrayView(key).compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + path.toStdString());
    return f.readAll();
}

}  // namespace

HttpServer::HttpServer(Backend& backend, QSslConfiguration tls, QObject* parent)
    : QAbstractHttpServer(parent), _backend(backend), _tls(std::move(tls))
{
}

QSslConfiguration HttpServer::loadTls(const QString& certificatePath, const QString& keyPath)
{
    const auto chain = QSslCertificate::fromData(readFile(certificatePath), QSsl::Pem);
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
    auto* server = new QSslServer(this);
    server->setSslConfiguration(_tls);
    connect(server, &QSslServer::startedEncryptionHandshake, this, [this](QSslSocket* socket) { guard(socket); });
    if (!server->listen(address, port)) {
        qCWarning(lcHttp, "cannot listen on %s:%u: %s", qPrintable(address.toString()), unsigned(port),
                  qPrintable(server->errorString()));
        delete server;
        return 0;
    }
    bind(server);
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
        if (*received <= maxRequestBytes)
            return;
        *received = -1;
        socket->readAll();
        const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("error"), QStringLiteral("Слишком большой запрос")}})
                                    .toJson(QJsonDocument::Compact);
        socket->write("HTTP/1.1 413 Payload Too Large\r\nContent-Type: application/json\r\nConnection: close\r\n"
                      "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        socket->disconnectFromHost();
        qCWarning(lcHttp, "request larger than %lld bytes refused", qlonglong(maxRequestBytes));
    });
}

bool HttpServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket)
{
    const HttpRequest r{methodName(request.method()), request.url().path(), headerValue(request, "authorization"),
                        request.body()};
    const HttpResponse answer = _backend.handle(r);
    qCInfo(lcHttp, "%s %s -> %d", r.method.constData(), qPrintable(r.path), answer.status);
    auto responder = makeResponder(request, socket);
    responder.write(QJsonDocument(answer.body).toJson(QJsonDocument::Compact),
                    {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}},
                    QHttpServerResponder::StatusCode(answer.status));
    return true;
}

void HttpServer::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket)
{
    auto responder = makeResponder(request, socket);
    responder.write(QJsonDocument(QJsonObject{{QStringLiteral("error"), QStringLiteral("Не найдено")}})
                        .toJson(QJsonDocument::Compact),
                    {{"Content-Type", "application/json"}}, QHttpServerResponder::StatusCode::NotFound);
}

}  // namespace vant::devserver
