#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QUrl>

#include <memory>

namespace vant::test {

struct HttpAnswer {
    int status = 0;  // 0 when no HTTP answer arrived
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QList<QSslError> sslErrors;
    QByteArray contentType;
    QByteArray raw;
    QJsonObject json;
    bool isJsonObject = false;

    QString errorText() const { return json.value(QStringLiteral("error")).toString(); }
};

// A blocking HTTPS client for tests that trusts exactly the given CA, with peer verification on.
class HttpsClient {
public:
    HttpsClient(QUrl base, QList<QSslCertificate> trusted);

    // `body` null: no body at all. `token` empty: no Authorization header.
    HttpAnswer call(const QByteArray& method, const QString& path, const QByteArray& body = {},
                    const QString& token = {}, const QByteArray& authorization = {});
    HttpAnswer get(const QString& path, const QString& token = {}) { return call("GET", path, {}, token); }
    HttpAnswer post(const QString& path, const QString& token = {}, const QByteArray& body = {})
    {
        return call("POST", path, body, token);
    }

private:
    QUrl _base;
    QList<QSslCertificate> _trusted;
    std::unique_ptr<QNetworkAccessManager> _nam;
};

}  // namespace vant::test
