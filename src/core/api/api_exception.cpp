#include "core/api/api_exception.h"

namespace vant {

ApiException::ApiException(QString message, std::optional<int> statusCode,
                           std::optional<QJsonObject> body)
    : _message(std::move(message)), _statusCode(statusCode), _body(std::move(body))
{
}

DecodingException::DecodingException(QString message) : _message(std::move(message)) {}

TransportException::TransportException(QNetworkReply::NetworkError error, QString errorString)
    : _error(error), _errorString(std::move(errorString))
{
}

}  // namespace vant
