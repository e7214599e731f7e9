#include "core/api/api_client.h"

#include "core/api/api_exception.h"
#include "core/api/json_codec.h"
#include "utils/logging.h"

#include <vant/config.h>
#include <vant/extra_ca.h>

#include <QCoro/QCoroNetworkReply>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QScopeGuard>
#include <QSslCertificate>
#include <QTimer>

#include <algorithm>
#include <cstring>
#include <memory>

namespace vant {

namespace {

const QString apiPrefix = QStringLiteral("/api/v1");

struct DeleteLater {
    void operator()(QNetworkReply* reply) const { reply->deleteLater(); }
};

// An HTTP status came back: the answer is the backend's, even when Qt also reports an
// error for it (ContentNotFoundError for 404, ProtocolInvalidOperationError for 400 and
// the like). Failures of the connection or the TLS layer (a transfer broken after the
// status line included) and unreadable HTTP are the transport's own.
bool isAnswer(const QNetworkReply& reply, int status)
{
    if (status <= 0)
        return false;
    const QNetworkReply::NetworkError error = reply.error();
    const bool connectionLevel = error >= QNetworkReply::ConnectionRefusedError
                                 && error < QNetworkReply::ProxyConnectionRefusedError;
    return !connectionLevel && error != QNetworkReply::ProtocolFailure
           && error != QNetworkReply::ProtocolUnknownError;
}

ApiException errorAnswer(int status, const QCborMap& body, bool isObject)
{
    const QCborValue error = body.value(QStringLiteral("error"));
    const bool hasError = isObject && !error.isUndefined() && !error.isNull();
    QString message = hasError ? json::textForm(error)
                               : failureText::errorAnswerWithoutReason(status);
    std::optional<QJsonObject> decoded;
    if (isObject)
        decoded = body.toJsonObject();
    return ApiException(std::move(message), status, std::move(decoded));
}

// A request's body that can be read once and never rewound. Qt's HTTP layer sends a request
// again by itself when its connection closes before any answer (most often a kept-alive
// connection the server has just closed), after rewinding the body; a body that cannot be
// rewound turns that resend into a failure (ContentReSendError). A backend that processed the
// first copy would otherwise process the second as well: a payment made twice.
class SendOnceBody : public QIODevice {
public:
    explicit SendOnceBody(QByteArray bytes) : _bytes(std::move(bytes)) { open(QIODevice::ReadOnly | QIODevice::Unbuffered); }

    bool isSequential() const override { return false; }
    qint64 size() const override { return _bytes.size(); }
    bool reset() override { return false; }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        const qint64 count = std::min(maxSize, qint64(_bytes.size()) - pos());
        if (count <= 0)
            return 0;
        std::memcpy(data, _bytes.constData() + pos(), size_t(count));
        return count;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray _bytes;
};

TransportException closedClient()
{
    return TransportException(QNetworkReply::OperationCanceledError,
                              QStringLiteral("The HTTP client is closed"));
}

}  // namespace

ApiClient::ApiClient(QNetworkAccessManager* http, QUrl baseUrl, QSslConfiguration ssl)
    : ApiClient(http, std::move(baseUrl), std::function<QSslConfiguration()>())
{
    std::promise<QSslConfiguration> made;
    made.set_value(std::move(ssl));
    _ssl = made.get_future().share();
}

ApiClient::ApiClient(QNetworkAccessManager* http, QUrl baseUrl, std::function<QSslConfiguration()> makeSsl)
    : _httpClient(http), _baseUrl(std::move(baseUrl)), _makeSsl(std::move(makeSsl))
{
    if (lcTiming().isDebugEnabled() && _httpClient) {
        // A new connection's TLS set-up, whichever request or warm-up made it.
        QObject::connect(_httpClient, &QNetworkAccessManager::encrypted, _httpClient,
                         [](QNetworkReply* reply) { qCDebug(lcTiming, "api tls set up for %s", qPrintable(reply->url().path())); });
    }
}

QUrl ApiClient::defaultBaseUrl()
{
    return QUrl(QStringLiteral(VANT_API_BASE_URL));
}

QSslConfiguration ApiClient::defaultSslConfiguration()
{
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    const QByteArray pem(generated::extraCaPem);
    if (!pem.trimmed().isEmpty())
        ssl.addCaCertificates(QSslCertificate::fromData(pem, QSsl::Pem));
    return ssl;
}

QCoro::Task<QJsonObject> ApiClient::get(QString path)
{
    ApiResponse response = co_await _request("GET", std::move(path), std::nullopt, true);
    co_return response.json();
}

QCoro::Task<ApiResponse> ApiClient::getWithStatus(QString path)
{
    return _request("GET", std::move(path), std::nullopt, true);
}

QCoro::Task<QJsonObject> ApiClient::post(QString path, std::optional<QJsonObject> body, bool auth)
{
    ApiResponse response = co_await _request("POST", std::move(path), std::move(body), auth);
    co_return response.json();
}

void ApiClient::warmUp()
{
    if (_disposed || !_httpClient || _baseUrl.scheme() != QLatin1String("https"))
        return;
    _startSsl();
    if (_ssl.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        _openConnection();
        return;
    }
    QMetaObject::invokeMethod(
        _httpClient,
        [this] {
            if (!_disposed)
                _openConnection();
        },
        Qt::QueuedConnection);
}

void ApiClient::_startSsl()
{
    if (!_ssl.valid())
        _ssl = std::async(std::launch::async, _makeSsl).share();
}

const QSslConfiguration& ApiClient::_sslConfiguration()
{
    _startSsl();
    return _ssl.get();
}

void ApiClient::_openConnection()
{
    qCDebug(lcTiming, "api warm-up");
    _httpClient->connectToHostEncrypted(_baseUrl.host(), quint16(_baseUrl.port(443)), _sslConfiguration());
}

void ApiClient::dispose()
{
    if (_disposed)
        return;
    _disposed = true;
    const auto inFlight = _inFlight;
    for (QNetworkReply* reply : inFlight)
        reply->abort();
    if (_httpClient)
        _httpClient->clearConnectionCache();
}

QCoro::Task<ApiResponse> ApiClient::_request(QByteArray method, QString path,
                                             std::optional<QJsonObject> body, bool auth)
{
    if (_disposed)
        throw closedClient();

    QUrl url = _baseUrl;
    url.setPath(_baseUrl.path() + apiPrefix + path);
    QNetworkRequest request(url);
    request.setRawHeader("Content-Type", "application/json");
    request.setRawHeader("Accept", "application/json");
    if (auth) {
        if (!_token || _token->isEmpty())
            throw ApiException(QStringLiteral("Not authenticated"), 401);
        request.setRawHeader("Authorization", "Bearer " + _token->toUtf8());
    }
    request.setSslConfiguration(_sslConfiguration());
    // HTTP/1.1, as the warm-up's connection speaks: the connection cache keeps HTTP/2 apart,
    // and a request allowed HTTP/2 would never take the connection warmUp() opened.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    // A redirect answer is an answer like any other: the token never follows it elsewhere.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);

    // Every request, a GET included, carries a body that can be sent once (an empty one when
    // there is none), so that nothing is sent again behind the user's back (see SendOnceBody).
    auto* payload = new SendOnceBody(method == "POST" && body ? QJsonDocument(*body).toJson(QJsonDocument::Compact)
                                                               : QByteArray());
    std::unique_ptr<QNetworkReply, DeleteLater> reply(_httpClient->sendCustomRequest(request, method, payload));
    payload->setParent(reply.get());
    QNetworkReply* const pending = reply.get();
    qCDebug(lcTiming, "api sent %s %s", method.constData(), qPrintable(path));
    _inFlight.insert(pending);
    const auto forget = qScopeGuard([this, pending] { _inFlight.remove(pending); });

    // Both limits abort the reply; the abort ends the wait below at once.
    bool timedOut = false;
    const auto giveUp = [pending, &timedOut] {
        timedOut = true;
        pending->abort();
    };
    QTimer connectLimit;
    QTimer totalLimit;
    connectLimit.setSingleShot(true);
    totalLimit.setSingleShot(true);
    QObject::connect(&connectLimit, &QTimer::timeout, pending, giveUp);
    QObject::connect(&totalLimit, &QTimer::timeout, pending, giveUp);
    // The connection limit runs while a new connection is set up (TCP and TLS), from its first
    // attempt until it is encrypted; a request on a kept-alive connection has nothing to set up.
    // Once the connection is there, the answer may take up to the total limit, whatever the
    // request (one with an empty body gives no sign at all between its headers and its answer).
    const auto connectionUp = [&connectLimit] { connectLimit.stop(); };
    QObject::connect(pending, &QNetworkReply::socketStartedConnecting, &connectLimit,
                     [&connectLimit, limit = _limits.connect] { connectLimit.start(limit); });
    QObject::connect(pending, &QNetworkReply::encrypted, &connectLimit, connectionUp);
    QObject::connect(pending, &QNetworkReply::requestSent, &connectLimit, connectionUp);
    QObject::connect(pending, &QNetworkReply::metaDataChanged, &connectLimit, connectionUp);
    totalLimit.start(_limits.total);
    co_await pending;
    connectLimit.stop();
    totalLimit.stop();

    if (timedOut)
        throw TransportException(QNetworkReply::TimeoutError, QStringLiteral("The request timed out"));
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    qCDebug(lcTiming, "api answered %s %d", qPrintable(path), status);
    if (!isAnswer(*reply, status)) {
        // The connection closed before the answer, and the request was not sent again.
        if (reply->error() == QNetworkReply::ContentReSendError)
            throw TransportException(QNetworkReply::RemoteHostClosedError, reply->errorString());
        throw TransportException(reply->error(), reply->errorString());
    }

    const QString text = json::decodeText(reply->readAll(),
                                          json::charsetOf(reply->rawHeader("Content-Type")));
    QCborMap object;
    bool isObject = false;
    if (!text.isEmpty()) {
        const QCborValue decoded = json::parse(text);
        isObject = decoded.isMap();
        if (isObject)
            object = decoded.toMap();
    }
    if (status < 200 || status > 299)
        throw errorAnswer(status, object, isObject);
    co_return ApiResponse{status, std::move(object)};
}

}  // namespace vant
