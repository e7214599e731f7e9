/*
 * Reads typed fields out of decoded JSON objects and writes values back as text. The readers share
 * one pattern: field looks the key up, absent treats a missing key and an explicit null alike, and
 * fail throws with the record and key named. Required fields throw when absent, optional ones
 * return their fallback or none, and a present value of the wrong type throws in both cases.
 */
#include "models/json_fields.h"

#include <QCborArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>

#include <cmath>

namespace vant {

DecodingException::DecodingException(QString message) : _message(std::move(message)) {}

// The detailed message, such as AuthResponse: "user" is missing, is left out here; the description
// is the same fixed text for each decoding failure.
QString DecodingException::description() const { return failureText::unreadableAnswer(); }

QString failureText::unreadableAnswer()
{
    return QStringLiteral("Сервер прислал непонятный ответ. Попробуйте еще раз позже.");
}

}  // namespace vant

namespace vant::json {

namespace {

QCborValue field(const QCborMap& json, const char* key)
{
    // A missing key gives an undefined value and leaves the map unchanged; absent relies on that.
    return json.value(QString::fromLatin1(key));
}

[[noreturn]] void fail(const char* record, const char* key, const char* problem)
{
    throw DecodingException(QStringLiteral("%1: \"%2\" %3")
                                .arg(QLatin1String(record), QLatin1String(key),
                                     QLatin1String(problem)));
}

bool absent(const QCborValue& value)
{
    return value.isUndefined() || value.isNull();
}

}  // namespace

QString requiredString(const QCborMap& json, const char* record, const char* key)
{
    const QCborValue value = field(json, key);
    if (absent(value))
        fail(record, key, "is missing");
    if (!value.isString())
        fail(record, key, "is not a text");
    return value.toString();
}

QCborMap requiredObject(const QCborMap& json, const char* record, const char* key)
{
    const QCborValue value = field(json, key);
    if (absent(value))
        fail(record, key, "is missing");
    if (!value.isMap())
        fail(record, key, "is not an object");
    return value.toMap();
}

bool optionalBool(const QCborMap& json, const char* record, const char* key, bool fallback)
{
    const QCborValue value = field(json, key);
    if (absent(value))
        return fallback;
    if (!value.isBool())
        fail(record, key, "is not a boolean");
    return value.toBool();
}

std::optional<QString> optionalString(const QCborMap& json, const char* record, const char* key)
{
    const QCborValue value = field(json, key);
    if (absent(value))
        return std::nullopt;
    if (!value.isString())
        fail(record, key, "is not a text");
    return value.toString();
}

// Writes a finite double so that it always shows a fraction: plain notation for decimal exponents
// from -6 to 20, otherwise with an exponent. 299.0 has the digits 299 and exponent 2 and gives
// "299.0"; 0.05 has the digit 5 and exponent -2, so one zero goes before it and gives "0.05"; 1e21
// gives "1.0e+21".
QString doubleText(double value)
{
    if (!std::isfinite(value))
        return QString::number(value);
    // signbit also sees the sign of negative zero, which a comparison with 0 would miss, so that
    // value gives "-0.0".
    const QString sign = std::signbit(value) ? QStringLiteral("-") : QString();
    // d.ddde±x: the shortest digits that read back to the same value.
    const QString sci = QString::number(std::fabs(value), 'e', QLocale::FloatingPointShortest);
    const qsizetype e = sci.indexOf(QLatin1Char('e'));
    QString digits = sci.left(e);
    digits.remove(QLatin1Char('.'));
    const int exponent = sci.mid(e + 1).toInt();
    if (exponent >= -6 && exponent < 21) {
        QString integerPart;
        QString fraction;
        if (exponent >= 0) {
            // Pads only when digits run out before the decimal point: 1200.0 has the digits 12 and
            // exponent 3 and becomes 1200. For 12.5 the digits 125 stay whole and are split after
            // the second.
            const QString padded = digits.leftJustified(exponent + 1, QLatin1Char('0'));
            integerPart = padded.left(exponent + 1);
            fraction = padded.mid(exponent + 1);
        } else {
            integerPart = QStringLiteral("0");
            fraction = QString(-exponent - 1, QLatin1Char('0')) + digits;
        }
        if (fraction.isEmpty())
            fraction = QStringLiteral("0");
        return sign + integerPart + QLatin1Char('.') + fraction;
    }
    // One digit stands before the point, and a lone digit gets a zero after it. The exponent is
    // written anew with its sign and without the padding zero Qt adds, so 1.5e-07 becomes
    // "1.5e-7".
    const QString rest = digits.mid(1);
    return sign + digits.left(1) + QLatin1Char('.') + (rest.isEmpty() ? QStringLiteral("0") : rest)
           + QLatin1Char('e') + (exponent < 0 ? QLatin1Char('-') : QLatin1Char('+'))
           + QString::number(std::abs(exponent));
}

QString numberText(const QCborValue& number)
{
    if (number.isInteger())
        return QString::number(number.toInteger());
    return doubleText(number.toDouble());
}

// Gives any value a text instead of throwing on its type: texts come back without quotes, arrays
// and maps as compact JSON.
QString textForm(const QCborValue& value)
{
    switch (value.type()) {
    case QCborValue::String:
        return value.toString();
    case QCborValue::Integer:
    case QCborValue::Double:
        return numberText(value);
    case QCborValue::True:
        return QStringLiteral("true");
    case QCborValue::False:
        return QStringLiteral("false");
    case QCborValue::Array:
        return QString::fromUtf8(
            QJsonDocument(value.toArray().toJsonArray()).toJson(QJsonDocument::Compact));
    case QCborValue::Map:
        return QString::fromUtf8(
            QJsonDocument(value.toMap().toJsonObject()).toJson(QJsonDocument::Compact));
    // Null, undefined and the CBOR kinds without a case above all end here.
    default:
        return QStringLiteral("null");
    }
}

}  // namespace vant::json
