#pragma once

#include <QCborMap>
#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QSet>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <future>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

namespace vant {

// A success answer with its status (the provisioning loop needs to see 202). The body
// keeps how each number was written (299 stays an integer, 299.0 a double), which a
// QJsonObject cannot.
struct ApiResponse {
    int statusCode = 0;
    QCborMap body;

    QJsonObject json() const { return body.toJsonObject(); }
};

// The HTTPS JSON transport to the backend. Every request goes to
// baseUrl + "/api/v1" + path. Failures: ApiException for error answers and for a missing
// token, DecodingException for malformed answers, TransportException for the HTTP
// client's own failures.
class ApiClient {
public:
    // How long one request may take: to set up a new connection to the server (TCP and TLS;
    // a kept-alive connection needs none) and in all, the answer included. A request over
    // either limit fails with a TransportException of kind TimeoutError.
    struct Limits {
        std::chrono::milliseconds connect{10000};
        std::chrono::milliseconds total{30000};
    };

    explicit ApiClient(QNetworkAccessManager* http, QUrl baseUrl = defaultBaseUrl(),
                       QSslConfiguration ssl = defaultSslConfiguration());
    // The same with a TLS configuration made when it is first needed, on a worker (the TLS
    // library's set-up takes a while, and a first start needs none before its first screen):
    // the first warm-up starts it, a request waits for it.
    ApiClient(QNetworkAccessManager* http, QUrl baseUrl, std::function<QSslConfiguration()> makeSsl);
    ApiClient(const ApiClient&) = delete;
    ApiClient& operator=(const ApiClient&) = delete;

    // The backend origin built into the client.
    static QUrl defaultBaseUrl();
    // The system's CAs, plus the development CA when the build embedded one.
    static QSslConfiguration defaultSslConfiguration();

    const Limits& limits() const { return _limits; }
    void setLimits(Limits limits) { _limits = limits; }

    // Opens (or keeps) a TLS connection to the backend ahead of a request that is about to
    // come, so that the request does not wait for the connection and TLS set-up. While the TLS
    // configuration is still being made, the connection is opened from the event loop, once
    // the caller's work is done.
    void warmUp();

    const std::optional<QString>& token() const { return _token; }
    void setToken(QString token) { _token = std::move(token); }
    void clearToken() { _token.reset(); }

    // GET of `path`; always needs the token. Result: the answer's JSON object, or an
    // empty object when the body is empty or not an object.
    QCoro::Task<QJsonObject> get(QString path);
    // The same as get, with the success answer's status and exact body.
    QCoro::Task<ApiResponse> getWithStatus(QString path);
    // POST of `path` with `body` as compact JSON, or with an empty body when there is none;
    // `auth` says whether the token is needed and sent.
    QCoro::Task<QJsonObject> post(QString path, std::optional<QJsonObject> body = std::nullopt,
                                  bool auth = true);

    // Closes the HTTP client: requests under way end with a TransportException, later
    // requests fail the same way without reaching the network.
    void dispose();
    bool isDisposed() const { return _disposed; }

private:
    QCoro::Task<ApiResponse> _request(QByteArray method, QString path,
                                      std::optional<QJsonObject> body, bool auth);

    QNetworkAccessManager* _httpClient;
    std::optional<QString> _token;
    QUrl _baseUrl;
    void _startSsl();
    const QSslConfiguration& _sslConfiguration();
    void _openConnection();

    std::function<QSslConfiguration()> _makeSsl;
    std::shared_future<QSslConfiguration> _ssl;
    Limits _limits;
    QSet<QNetworkReply*> _inFlight;
    bool _disposed = false;
};

}  // namespace vant
