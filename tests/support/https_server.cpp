/*
 * Runs a scripted HTTPS endpoint inside the test process, driven by Qt's event loop. An accepted
 * socket gets a byte buffer and starts its TLS handshake; decrypted bytes collect in that buffer
 * until whole requests can be cut off its front. A request is logged and announced by signal, then
 * either parked while the server is held or answered from the route table. The buffer table also
 * tells which sockets are still in use: once a socket's entry is gone, the reading loop must not
 * touch that socket again. Held requests may outlive their socket, so they keep a guarded pointer.
 */
#include "support/https_server.h"

#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QSslKey>
#include <QSslSocket>

namespace vant::test {

namespace {

QByteArray readFile(const QString& name)
{
    QFile file(testCertificateDirectory() + QLatin1Char('/') + name);
    // A file that cannot be opened is reported and then read as empty, which gives a null
    // certificate or key; the server's constructor tests for exactly that.
    if (!file.open(QIODevice::ReadOnly))
        qCritical("test certificate %s is missing", qPrintable(file.fileName()));
    return file.readAll();
}

QByteArray routeKey(const QByteArray& method, const QByteArray& path)
{
    // The method comes from splitting the request line at spaces and so contains none, which keeps
    // the joined key unambiguous. Matching is case-sensitive: "GET /a" and "get /a" are different
    // routes.
    return method + ' ' + path;
}

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // A status not listed here, such as 429, still gives a well-formed status line.
    default: return "Status";
    }
}

bool sameName(const QByteArray& a, QByteArrayView b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Parses one complete request from the front of `buffer` and removes it; false while the
// request is still incomplete.
bool takeRequest(QByteArray& buffer, HttpRequest& request)
{
    // Nothing is taken from the buffer before head and body are both complete, so a later call
    // starts again from the same bytes. For "POST /a HTTP/1.1", "Content-Length: 2" and the body
    // "hi", headEnd is 35, the body starts at 39, and the request is complete at 41 bytes.
    const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return false;
    const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    HttpRequest parsed;
    parsed.method = requestLine.value(0);
    parsed.target = requestLine.value(1);
    qsizetype length = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        // Splitting at the line feed leaves a carriage return on the header lines except the last,
        // whose line ending belongs to the blank-line marker and was cut off with it.
        const QByteArray line = lines[i].endsWith('\r') ? lines[i].chopped(1) : lines[i];
        const qsizetype colon = line.indexOf(':');
        // Skips a line without a colon or with nothing before it, as it has no header name.
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon);
        const QByteArray value = line.mid(colon + 1).trimmed();
        parsed.headers.append({name, value});
        if (sameName(name, "Content-Length"))
            length = value.toLongLong();
    }
    const qsizetype bodyStart = headEnd + 4;
    if (buffer.size() < bodyStart + length)
        return false;
    parsed.body = buffer.mid(bodyStart, length);
    // Bytes after the body stay in the buffer: they are the start of the client's next request.
    buffer.remove(0, bodyStart + length);
    request = std::move(parsed);
    return true;
}

}  // namespace

QString testCertificateDirectory()
{
    return QStringLiteral(VANT_TEST_CERT_DIR);
}

QSslCertificate testCaCertificate()
{
    return QSslCertificate(readFile(QStringLiteral("ca.pem")), QSsl::Pem);
}

QSslConfiguration trustingTestCa()
{
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.addCaCertificate(testCaCertificate());
    ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return ssl;
}

QByteArray HttpRequest::path() const
{
    const qsizetype query = target.indexOf('?');
    return query < 0 ? target : target.left(query);
}

bool HttpRequest::hasHeader(QByteArrayView name) const
{
    for (const auto& [key, value] : headers) {
        if (sameName(key, name))
            return true;
    }
    return false;
}

// A missing header and one with an empty value both come back empty; hasHeader() tells them apart.
QByteArray HttpRequest::header(QByteArrayView name) const
{
    for (const auto& [key, value] : headers) {
        if (sameName(key, name))
            return value;
    }
    return {};
}

QJsonObject HttpRequest::json() const
{
    return QJsonDocument::fromJson(body).object();
}

HttpResponse HttpResponse::json(int status, const QJsonObject& body)
{
    return raw(status, QJsonDocument(body).toJson(QJsonDocument::Compact), "application/json");
}

HttpResponse HttpResponse::raw(int status, QByteArray body, QByteArray contentType)
{
    HttpResponse response;
    response.status = status;
    response.body = std::move(body);
    if (!contentType.isEmpty())
        response.headers.append({"Content-Type", std::move(contentType)});
    return response;
}

HttpResponse HttpResponse::drop()
{
    HttpResponse response;
    response.dropConnection = true;
    return response;
}

HttpsTestServer::HttpsTestServer(QObject* parent) : QTcpServer(parent)
{
    _serverSsl = QSslConfiguration::defaultConfiguration();
    _serverSsl.setLocalCertificate(QSslCertificate(readFile(QStringLiteral("server.pem")), QSsl::Pem));
    // The key file must hold an elliptic-curve key in PEM form; another kind loads as a null key
    // and the server stays closed.
    _serverSsl.setPrivateKey(QSslKey(readFile(QStringLiteral("server.key")), QSsl::Ec, QSsl::Pem));
    _serverSsl.setPeerVerifyMode(QSslSocket::VerifyNone);  // clients present no certificate
    // A server without its certificate or its port says why and stays closed: the requests of
    // the test that made it fail (not the whole run).
    if (_serverSsl.localCertificate().isNull() || _serverSsl.privateKey().isNull())
        qCritical("the test server has no certificate: it does not listen");
    else if (!listen(QHostAddress::LocalHost, 0))
        qCritical("the test server cannot listen: %s", qPrintable(errorString()));
}

HttpsTestServer::~HttpsTestServer()
{
    // Sockets outlive this object's members as QObject children: cut them loose first.
    const auto sockets = findChildren<QSslSocket*>(Qt::FindDirectChildrenOnly);
    for (QSslSocket* socket : sockets) {
        // Deleting a connected socket can emit disconnected, whose handler would edit _buffers and
        // schedule a second deletion of the same socket.
        socket->disconnect();
        delete socket;
    }
}

QUrl HttpsTestServer::baseUrl() const
{
    // The port is known once the constructor's listen() has succeeded; before that serverPort() is
    // 0.
    return QUrl(QStringLiteral("https://127.0.0.1:%1").arg(serverPort()));
}

QSslConfiguration HttpsTestServer::sslConfiguration()
{
    return trustingTestCa();
}

void HttpsTestServer::route(const QByteArray& method, const QByteArray& path, Handler handler)
{
    // A second route for the same method and path replaces the first, so a test can change an
    // answer midway.
    _routes.insert(routeKey(method, path), std::move(handler));
}

void HttpsTestServer::route(const QByteArray& method, const QByteArray& path, HttpResponse response)
{
    route(method, path, [response](const HttpRequest&) { return response; });
}

void HttpsTestServer::routeSequence(const QByteArray& method, const QByteArray& path,
                                    QList<HttpResponse> responses)
{
    Q_ASSERT(!responses.isEmpty());
    // The counter is shared because a handler may be copied and its captures are const when
    // called. Three responses are served as indexes 0, 1, 2, 2 and so on; an empty list would give
    // index -1, hence the precondition.
    auto next = std::make_shared<qsizetype>(0);
    route(method, path, [responses = std::move(responses), next](const HttpRequest&) {
        const qsizetype index = std::min(*next, responses.size() - 1);
        ++*next;
        return responses[index];
    });
}

QList<HttpRequest> HttpsTestServer::requests(const QByteArray& method, const QByteArray& path) const
{
    QList<HttpRequest> matching;
    for (const HttpRequest& request : _requests) {
        if (request.method == method && request.path() == path)
            matching.append(request);
    }
    return matching;
}

void HttpsTestServer::hold()
{
    _holding = true;
}

void HttpsTestServer::release()
{
    _holding = false;
    // The list is emptied before answering, so a handler that calls hold() again can let new
    // requests be parked without changing the list being walked.
    const auto held = std::exchange(_held, {});
    for (const auto& [socket, request] : held) {
        // The guarded pointer is null when the client's socket was deleted during the hold; that
        // request stays logged but gets no answer.
        if (socket)
            _answer(socket, request);
    }
}

void HttpsTestServer::incomingConnection(qintptr descriptor)
{
    auto* socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    // Counted before the handshake, so a client that then rejects the certificate is included.
    ++_connections;
    socket->setSslConfiguration(_serverSsl);
    _buffers.insert(socket, {});
    connect(socket, &QSslSocket::readyRead, this, [this, socket] { _onReadyRead(socket); });
    connect(socket, &QSslSocket::disconnected, this, [this, socket] {
        _buffers.remove(socket);
        socket->deleteLater();
    });
    // A failed handshake (a client that does not trust us) just ends the connection.
    connect(socket, &QSslSocket::errorOccurred, socket, [socket] { socket->abort(); });
    socket->startServerEncryption();
}

void HttpsTestServer::_onReadyRead(QSslSocket* socket)
{
    auto buffer = _buffers.find(socket);
    if (buffer == _buffers.end())
        return;
    buffer->append(socket->readAll());
    HttpRequest request;
    // One read may bring several requests, or just part of one, so this goes on until
    // takeRequest() finds no complete request.
    while (takeRequest(*buffer, request)) {
        _requests.append(request);
        // Emitted before _holding is read and the route looked up: a directly connected slot can
        // still hold this very request or set its route.
        emit requestReceived(request);
        if (_holding)
            _held.append({QPointer<QSslSocket>(socket), request});
        else
            _answer(socket, request);
        buffer = _buffers.find(socket);  // the socket may have been dropped meanwhile
        if (buffer == _buffers.end())
            return;
    }
}

void HttpsTestServer::_answer(QSslSocket* socket, const HttpRequest& request)
{
    const auto handler = _routes.constFind(routeKey(request.method, request.path()));
    const HttpResponse response =
        handler == _routes.constEnd() ? HttpResponse::raw(404, {}) : (*handler)(request);
    if (response.dropConnection) {
        // Without its buffer entry the socket is finished for _onReadyRead(), which returns even
        // if more requests were waiting. The abort then discards unsent data and closes at once.
        _buffers.remove(socket);
        socket->abort();
        socket->deleteLater();
        return;
    }
    QByteArray bytes = "HTTP/1.1 " + QByteArray::number(response.status) + ' '
                       + reasonPhrase(response.status) + "\r\n";
    bool hasLength = false;
    for (const auto& [name, value] : response.headers) {
        bytes += name + ": " + value + "\r\n";
        hasLength = hasLength || sameName(name, "Content-Length");
    }
    // On a kept-alive connection the client needs the length to know where this answer ends. A
    // length given by the test is sent unchanged, even if it differs from the body's size.
    if (!hasLength)
        bytes += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    const bool close = response.closeAfterAnswer || sameName(request.header("Connection"), "close");
    bytes += close ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
    bytes += "\r\n" + response.body;
    socket->write(bytes);
    // Unlike abort(), this lets the bytes just written go out before the connection closes.
    if (close)
        socket->disconnectFromHost();
}

}  // namespace vant::test
