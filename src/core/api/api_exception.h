#pragma once

#include "models/json_fields.h"
#include "utils/error.h"

#include <QJsonObject>
#include <QNetworkReply>
#include <QString>

#include <optional>

namespace vant {

// The backend's error answer (or a refusal the client assigns itself). Screens show
// `message()` as it is.
class ApiException : public Error {
public:
    explicit ApiException(QString message, std::optional<int> statusCode = std::nullopt,
                          std::optional<QJsonObject> body = std::nullopt);

    const QString& message() const { return _message; }
    std::optional<int> statusCode() const { return _statusCode; }
    const std::optional<QJsonObject>& body() const { return _body; }

    QString description() const override { return _message; }

private:
    QString _message;
    std::optional<int> _statusCode;
    std::optional<QJsonObject> _body;
};

// The Russian texts the user reads for failures that are not the backend's own answer.
namespace failureText {
QString noConnection();
QString timeout();
QString tls();
// An error answer that gives no reason of its own.
QString errorAnswerWithoutReason(int status);
}  // namespace failureText

// The HTTP client's own failure: no connection, TLS failure, broken transfer, time-out.
// `errorString()` is the HTTP client's own text; the user reads the Russian description
// for the kind of failure.
class TransportException : public Error {
public:
    TransportException(QNetworkReply::NetworkError error, QString errorString);

    QNetworkReply::NetworkError error() const { return _error; }
    const QString& errorString() const { return _errorString; }
    bool isTimeout() const { return _error == QNetworkReply::TimeoutError; }
    QString description() const override;

private:
    QNetworkReply::NetworkError _error;
    QString _errorString;
};

}  // namespace vant
