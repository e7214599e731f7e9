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
                               : QStringLiteral("Request failed (%1)").arg(status);
    std::optional<QJsonObject> decoded;
    if (isObject)
        decoded = body.toJsonObject();
    return ApiException(std::move(message), status, std::move(decoded));
}

TransportException closedClient()
{
    return TransportException(QNetworkReply::OperationCanceledError,
                              QStringLiteral("The HTTP client is closed"));
}

}  // namespace

ApiClient::ApiClient(QNetworkAccessManager* http, QUrl baseUrl, QSslConfiguration ssl)
    : _httpClient(http), _baseUrl(std::move(baseUrl)), _ssl(std::move(ssl))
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
    qCDebug(lcTiming, "api warm-up");
    _httpClient->connectToHostEncrypted(_baseUrl.host(), quint16(_baseUrl.port(443)), _ssl);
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
    request.setSslConfiguration(_ssl);
    // HTTP/1.1, as the warm-up's connection speaks: the connection cache keeps HTTP/2 apart,
    // and a request allowed HTTP/2 would never take the connection warmUp() opened.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    // A redirect answer is an answer like any other: the token never follows it elsewhere.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);

    std::unique_ptr<QNetworkReply, DeleteLater> reply;
    if (method == "GET") {
        reply.reset(_httpClient->get(request));
    } else {
        const QByteArray payload =
            body ? QJsonDocument(*body).toJson(QJsonDocument::Compact) : QByteArray();
        reply.reset(_httpClient->post(request, payload));
    }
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
    QObject::connect(pending, &QNetworkReply::requestSent, &connectLimit, &QTimer::stop);
    connectLimit.start(_limits.connect);
    totalLimit.start(_limits.total);
    co_await pending;
    connectLimit.stop();
    totalLimit.stop();

    if (timedOut)
        throw TransportException(QNetworkReply::TimeoutError, QStringLiteral("The request timed out"));
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    qCDebug(lcTiming, "api answered %s %d", qPrintable(path), status);
    if (!isAnswer(*reply, status))
        throw TransportException(reply->error(), reply->errorString());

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
