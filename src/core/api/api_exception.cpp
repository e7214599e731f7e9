/*
 * Carries the details of failed requests as exceptions and words them in Russian for the user
 * interface's language.
 */
#include "core/api/api_exception.h"

namespace vant {

ApiException::ApiException(QString message, std::optional<int> statusCode,
                           std::optional<QJsonObject> body)
    : _message(std::move(message)), _statusCode(statusCode), _body(std::move(body))
{
}

namespace failureText {
QString noConnection() { return QStringLiteral("Нет связи с сервером. Проверьте подключение к интернету."); }
QString timeout() { return QStringLiteral("Сервер не отвечает. Попробуйте еще раз позже."); }
QString tls() { return QStringLiteral("Не удалось установить защищенное соединение с сервером."); }
QString errorAnswerWithoutReason(int status)
{
    // Status 500 ends the text with "(код 500)".
    return QStringLiteral("Сервер не выполнил запрос (код %1)").arg(status);
}
}  // namespace failureText

QString TransportException::description() const
{
    // ApiClient sets this code itself when a limit runs out; the aborted reply's own
    // OperationCanceledError would fall through to the last text.
    if (_error == QNetworkReply::TimeoutError)
        return failureText::timeout();
    if (_error == QNetworkReply::SslHandshakeFailedError)
        return failureText::tls();
    // Every other code ends here, a closed client's OperationCanceledError included;
    // `_errorString` never reaches this text.
    return failureText::noConnection();
}

TransportException::TransportException(QNetworkReply::NetworkError error, QString errorString)
    : _error(error), _errorString(std::move(errorString))
{
}

}  // namespace vant
