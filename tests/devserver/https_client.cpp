/*
 * Sends one HTTPS request at a time and waits in spinUntil until the reply finishes or the wait
 * gives up, then copies status, error, headers and body into a plain HttpAnswer that outlives the
 * reply.
 */
#include "https_client.h"

#include "support/await.h"

#include <QJsonDocument>
#include <QNetworkRequest>
#include <QSslConfiguration>

namespace vant::test {

HttpsClient::HttpsClient(QUrl base, QList<QSslCertificate> trusted)
    : _base(std::move(base)), _trusted(std::move(trusted)), _nam(std::make_unique<QNetworkAccessManager>())
{
}

HttpAnswer HttpsClient::call(const QByteArray& method, const QString& path, const QByteArray& body,
                             const QString& token, const QByteArray& authorization)
{
    QUrl url = _base;
    url.setPath(path);
    QNetworkRequest request(url);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // Replaces the default CA list instead of adding to it, so a certificate from a public CA
    // fails here.
    tls.setCaCertificates(_trusted);
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    request.setSslConfiguration(tls);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setRawHeader("Accept", "application/json");
    // A token wins over `authorization`, which goes out verbatim, scheme included.
    if (!token.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    else if (!authorization.isEmpty())
        request.setRawHeader("Authorization", authorization);

    std::unique_ptr<QNetworkReply> reply(_nam->sendCustomRequest(request, method, body));
    HttpAnswer answer;
    QObject::connect(reply.get(), &QNetworkReply::sslErrors,
                     [&answer](const QList<QSslError>& errors) { answer.sslErrors = errors; });
    // An aborted reply counts as finished with OperationCanceledError, so a timeout shows in
    // `error`.
    if (!spinUntil([&] { return reply->isFinished(); }))
        reply->abort();
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.error = reply->error();
    answer.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
    answer.raw = reply->readAll();
    // A body that is empty, malformed or a JSON array leaves isJsonObject false and json empty;
    // raw still holds the bytes.
    const auto doc = QJsonDocument::fromJson(answer.raw);
    answer.isJsonObject = doc.isObject();
    answer.json = doc.object();
    return answer;
}

}  // namespace vant::test
