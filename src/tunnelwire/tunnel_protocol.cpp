/*
 * Turns requests, replies and events into lines of JSON and back, and cuts a received byte stream
 * into such lines. Outgoing messages all pass through line(), which adds the version and the line
 * feed. On the way in, bytes go to LineSplitter::append, next() is called until it gives none, and
 * each line goes to parseRequest or parseIncoming. A bad request yields an error to send back,
 * while a bad helper message yields nothing.
 */
#include "tunnelwire/tunnel_protocol.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include <array>
#include <cmath>

namespace vant::tunnelwire {

namespace {

// The words of the stages, in the enumeration's order.
constexpr std::array<const char16_t*, 11> stageWords{
    u"connected", u"connecting", u"disconnecting", u"disconnected", u"wait_connection", u"authenticating",
    u"reconnect", u"no_connection", u"prepare", u"denied", u"exiting",
};
// Compares the count only, with `exiting` as the last stage; the order of the words has to be kept
// by hand.
static_assert(stageWords.size() == std::size_t(VpnStage::exiting) + 1);

}  // namespace

QString stageCode(VpnStage stage)
{
    return QString::fromUtf16(stageWords.at(std::size_t(stage)));
}

std::optional<VpnStage> stageWithCode(QStringView code)
{
    // The match is exact and case-sensitive, and the index is the stage: "denied" is found at 9,
    // the value of VpnStage::denied.
    for (std::size_t i = 0; i < stageWords.size(); ++i) {
        if (code == QStringView(stageWords[i]))
            return VpnStage(i);
    }
    return std::nullopt;
}

QString serviceNotRunningText()
{
#ifdef Q_OS_WIN
    return QStringLiteral("Служба VANT не запущена. Запустите ее в списке служб Windows или переустановите VANT.");
#else
    return QStringLiteral("Служба VANT не запущена. Запустите ее: sudo systemctl start vant-tunneld "
                          "(если службы нет, установите пакет vant заново).");
#endif
}

QString serviceNotAnsweringText()
{
    return QStringLiteral("Служба VANT не отвечает");
}

QString accessDeniedText(const QString& groupName)
{
    // Both %1 marks are filled by the single arg() call.
    return QStringLiteral("Нет доступа к службе VANT. Добавьте пользователя в группу %1 (sudo adduser $USER %1) и "
                          "войдите в систему заново.")
        .arg(groupName);
}

namespace {

// Compact JSON escapes line feeds inside strings, so the one added here is the only one in the
// message and can mark its end.
QByteArray line(QJsonObject object)
{
    object.insert(QStringLiteral("v"), protocolVersion);
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

// Ids are integers that a double holds exactly (|id| < 2^53). Larger numbers, fractions and
// infinities are refused before any conversion to an integer type.
bool isIdValue(const QJsonValue& id)
{
    if (!id.isDouble())
        return false;
    const double value = id.toDouble();
    constexpr double limit = 9007199254740992.0;  // 2^53
    return value > -limit && value < limit && value == std::trunc(value);
}

}  // namespace

QByteArray encodeRequest(qint64 id, const QString& method, const QJsonValue& args)
{
    return line({{QStringLiteral("id"), id}, {QStringLiteral("method"), method}, {QStringLiteral("args"), args}});
}

QByteArray encodeResult(const QJsonValue& id, const QJsonValue& result)
{
    return line({{QStringLiteral("id"), id}, {QStringLiteral("result"), result}});
}

QByteArray encodeError(const QJsonValue& id, const WireError& error)
{
    return line({{QStringLiteral("id"), id},
                 {QStringLiteral("error"),
                  QJsonObject{{QStringLiteral("code"), error.code}, {QStringLiteral("message"), error.message}}}});
}

QByteArray encodeEvent(const QString& event, const QJsonValue& value)
{
    return line({{QStringLiteral("event"), event}, {QStringLiteral("value"), value}});
}

ParsedRequest parseRequest(const QByteArray& text)
{
    ParsedRequest parsed;
    // Stays null until a valid id is read, so an error reply can be encoded even for a line that
    // is not JSON.
    parsed.request.id = QJsonValue::Null;
    QJsonParseError parseError;
    const auto doc = QJsonDocument::fromJson(text, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        parsed.error = WireError{badRequest, QStringLiteral("Запрос не является объектом JSON")};
        return parsed;
    }
    const auto object = doc.object();
    const auto id = object.value(QStringLiteral("id"));
    // The id is checked before the version, so that a peer speaking another version still gets its
    // refusal under its own id.
    if (!isIdValue(id)) {
        parsed.error = WireError{badRequest, QStringLiteral("У запроса нет целого id")};
        return parsed;
    }
    parsed.request.id = id;
    const auto version = object.value(QStringLiteral("v"));
    // toInt gives 0 for a fraction, so a version of 1.5 is refused and not cut down to 1.
    if (!version.isDouble() || version.toInt() != protocolVersion) {
        parsed.error = WireError{unsupportedVersion,
                                 QStringLiteral("Версия протокола не поддерживается (нужна %1)").arg(protocolVersion)};
        return parsed;
    }
    const auto method = object.value(QStringLiteral("method"));
    if (!method.isString() || method.toString().isEmpty()) {
        parsed.error = WireError{badRequest, QStringLiteral("У запроса нет метода")};
        return parsed;
    }
    parsed.request.method = method.toString();
    parsed.request.args = object.value(QStringLiteral("args"));
    // A request without args looks the same to its handler as one with null args.
    if (parsed.request.args.isUndefined())
        parsed.request.args = QJsonValue::Null;
    return parsed;
}

std::optional<Incoming> parseIncoming(const QByteArray& text)
{
    QJsonParseError parseError;
    const auto doc = QJsonDocument::fromJson(text, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const auto object = doc.object();
    // A missing or non-numeric version becomes -1, which never matches.
    if (object.value(QStringLiteral("v")).toInt(-1) != protocolVersion)
        return std::nullopt;
    Incoming in;
    // The event key decides first: a message that has it is an event, and any id in it is ignored.
    if (object.contains(QStringLiteral("event"))) {
        in.isEvent = true;
        in.event = object.value(QStringLiteral("event")).toString();
        in.value = object.value(QStringLiteral("value"));
        return in;
    }
    in.id = object.value(QStringLiteral("id"));
    // A null id is let through, since that is how parseRequest's failures come back when no id
    // could be read; an absent id is undefined, not null, and is refused.
    if (!in.id.isNull() && !isIdValue(in.id))
        return std::nullopt;
    // The key alone makes the reply an error; if its value is not an object, code and message are
    // empty.
    if (object.contains(QStringLiteral("error"))) {
        const auto error = object.value(QStringLiteral("error")).toObject();
        in.error = WireError{error.value(QStringLiteral("code")).toString(),
                             error.value(QStringLiteral("message")).toString()};
    } else {
        in.value = object.value(QStringLiteral("result"));
    }
    return in;
}

QJsonValue toJson(const QVariant& value)
{
    if (!value.isValid() || value.isNull())
        return QJsonValue::Null;
    if (value.typeId() == QMetaType::QVariantMap) {
        QJsonObject object;
        const auto map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            object.insert(it.key(), toJson(it.value()));
        return object;
    }
    if (value.typeId() == QMetaType::QVariantList) {
        QJsonArray array;
        for (const auto& item : value.toList())
            array.append(toJson(item));
        return array;
    }
    if (value.typeId() == QMetaType::Bool)
        return value.toBool();
    // Numbers travel as doubles, which hold whole numbers exactly up to 2^53.
    if (value.typeId() == QMetaType::Int || value.typeId() == QMetaType::LongLong
        || value.typeId() == QMetaType::Double)
        return value.toDouble();
    return value.toString();
}

QVariant fromJson(const QJsonValue& value)
{
    if (value.isNull() || value.isUndefined())
        return {};
    return value.toVariant();
}

bool LineSplitter::_tooLong(qsizetype newline) const
{
    // The index of the line feed equals the line's length, a trailing CR included. With a limit of
    // 4, "abcd" and its line feed pass, while "abcde" is refused even before its line feed
    // arrives.
    return (newline < 0 && _buffer.size() > _limit) || newline > _limit;
}

void LineSplitter::append(const QByteArray& bytes)
{
    // An overflow is final: later bytes are dropped and the buffer stays empty.
    if (_overflow)
        return;
    _buffer.append(bytes);
    const auto newline = _buffer.indexOf('\n', _scanned);
    // Parks on the line feed when there is one, so that next() finds it at once; otherwise the
    // following append searches only the new bytes.
    _scanned = newline < 0 ? _buffer.size() : newline;
    if (_tooLong(newline)) {
        _overflow = true;
        _buffer.clear();
        _scanned = 0;
    }
}

std::optional<QByteArray> LineSplitter::next()
{
    const auto newline = _buffer.indexOf('\n', _scanned);
    if (newline < 0) {
        _scanned = _buffer.size();
        return std::nullopt;
    }
    QByteArray result = _buffer.left(newline);
    _buffer.remove(0, newline + 1);
    if (result.endsWith('\r'))
        result.chop(1);
    // Lines further on may also be too long; check the rest once more.
    const auto following = _buffer.indexOf('\n');
    // append() measures only the line at the front, so each later line is measured when it gets
    // there. With a limit of 4, "ab" followed by "abcdef" passes append(); this call then returns
    // "ab" and sets the overflow, and the next call returns none.
    _scanned = following < 0 ? _buffer.size() : following;
    if (_tooLong(following)) {
        _overflow = true;
        _buffer.clear();
        _scanned = 0;
    }
    return result;
}

}  // namespace vant::tunnelwire
