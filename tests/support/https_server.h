#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QUrl>

#include <functional>
#include <memory>

class QSslSocket;

namespace vant::test {

// The build-time test certificates: ca.pem (the test CA), server.pem and server.key
// (127.0.0.1 and localhost, signed by the test CA).
QString testCertificateDirectory();
QSslCertificate testCaCertificate();
// A client configuration that trusts the test CA besides the system's CAs; peer
// verification stays on.
QSslConfiguration trustingTestCa();

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

// One request as received, bytes exactly as sent.
struct HttpRequest {
    QByteArray method;
    QByteArray target;  // path and query as sent
    HttpHeaders headers;  // in the order sent, names as sent
    QByteArray body;

    QByteArray path() const;  // target without the query
    bool hasHeader(QByteArrayView name) const;  // case-insensitive
    QByteArray header(QByteArrayView name) const;  // first one of that name, or empty
    QJsonObject json() const;  // the body as a JSON object (empty when it is not one)
};

struct HttpResponse {
    int status = 200;
    HttpHeaders headers;  // Content-Length is added unless given
    QByteArray body;
    bool dropConnection = false;  // close the connection instead of answering
    bool closeAfterAnswer = false;  // close the connection once the answer is written

    // `body` as compact JSON with "Content-Type: application/json".
    static HttpResponse json(int status, const QJsonObject& body);
    // Exact bytes; no Content-Type header when `contentType` is empty.
    static HttpResponse raw(int status, QByteArray body, QByteArray contentType = {});
    static HttpResponse drop();
};

// An HTTP/1.1 server over TLS on 127.0.0.1 (ephemeral port) with the test certificate.
// Requests are matched by method and path against the route table (404 with an empty body
// when none matches) and logged. Connections are kept alive unless the client asks to close.
class HttpsTestServer : public QTcpServer {
    Q_OBJECT
public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;

    explicit HttpsTestServer(QObject* parent = nullptr);
    ~HttpsTestServer() override;

    QUrl baseUrl() const;  // https://127.0.0.1:<port>
    // The client side's configuration for this server (trustingTestCa()).
    static QSslConfiguration sslConfiguration();

    void route(const QByteArray& method, const QByteArray& path, Handler handler);
    void route(const QByteArray& method, const QByteArray& path, HttpResponse response);
    // Successive requests get successive answers; the last one repeats.
    void routeSequence(const QByteArray& method, const QByteArray& path,
                       QList<HttpResponse> responses);

    QList<HttpRequest> requests() const { return _requests; }
    QList<HttpRequest> requests(const QByteArray& method, const QByteArray& path) const;
    void clearRequests() { _requests.clear(); }

    // While held, requests are logged but answered only on release(), in arrival order.
    void hold();
    void release();
    int heldCount() const { return int(_held.size()); }

    int connectionCount() const { return _connections; }

signals:
    void requestReceived(const vant::test::HttpRequest& request);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void _onReadyRead(QSslSocket* socket);
    void _answer(QSslSocket* socket, const HttpRequest& request);

    QHash<QByteArray, Handler> _routes;
    QList<HttpRequest> _requests;
    QHash<QSslSocket*, QByteArray> _buffers;
    QList<QPair<QPointer<QSslSocket>, HttpRequest>> _held;
    bool _holding = false;
    int _connections = 0;
    QSslConfiguration _serverSsl;
};

}  // namespace vant::test

Q_DECLARE_METATYPE(vant::test::HttpResponse)
