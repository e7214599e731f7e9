/*
 * Turns the bytes of an HTTP answer into a QCborValue tree in three steps, each fed by the one
 * before: charsetOf picks the character set, decodeText makes text of the bytes, and parse reads
 * the text as JSON. parse first builds a whole nlohmann document, which convert then copies node
 * by node. Undecodable bytes, invalid JSON and too deep nesting end as DecodingException, while an
 * unknown charset name falls back to ISO-8859-1.
 */
#include "core/api/json_codec.h"

#include "core/api/api_exception.h"

#include <QCborArray>
#include <QCborMap>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QStringDecoder>

#include <nlohmann/json.hpp>

#include <cmath>

namespace vant::json {

namespace {

// Nesting deeper than this is refused instead of converted recursively.
constexpr int maxDepth = 512;

QByteArray unquote(QByteArray value)
{
    // Trimming comes first so that quotes behind blanks are found. The size check below keeps a
    // lone quote from counting as both the opening and the closing one.
    value = value.trimmed();
    if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
        value = value.mid(1, value.size() - 2);
    return value;
}

std::optional<Charset> charsetByName(const QByteArray& name)
{
    // The IANA names and registered aliases of the three sets.
    static const QList<QByteArray> utf8 = {"utf-8", "csutf8"};
    static const QList<QByteArray> latin1 = {"iso-8859-1", "iso_8859-1:1987", "iso-ir-100",
                                             "iso_8859-1", "latin1", "l1", "ibm819", "cp819",
                                             "csisolatin1"};
    static const QList<QByteArray> ascii = {"us-ascii", "iso-ir-6", "ansi_x3.4-1968",
                                            "ansi_x3.4-1986", "iso_646.irv:1991", "iso646-us",
                                            "us", "ibm367", "cp367", "csascii"};
    const QByteArray lower = name.toLower();
    if (utf8.contains(lower))
        return Charset::Utf8;
    if (latin1.contains(lower))
        return Charset::Latin1;
    if (ascii.contains(lower))
        return Charset::Ascii;
    return std::nullopt;
}

// Copies a node and its children, the top value being at depth 0. A value at depth 512 still
// converts and one at 513 throws, which bounds the recursion on the stack.
QCborValue convert(const nlohmann::json& value, int depth)
{
    if (depth > maxDepth)
        throw DecodingException(QStringLiteral("The answer is nested too deeply"));
    using T = nlohmann::json::value_t;
    switch (value.type()) {
    case T::null:
        return QCborValue(QCborValue::Null);
    case T::boolean:
        return QCborValue(value.get<bool>());
    case T::number_integer:
        return QCborValue(qint64(value.get<std::int64_t>()));
    case T::number_unsigned: {
        const auto u = value.get<std::uint64_t>();
        // nlohmann keeps parsed non-negative integers as unsigned. Up to 9223372036854775807 they
        // fit qint64 and stay exact; larger ones become a double and may be rounded.
        if (u <= std::uint64_t(std::numeric_limits<qint64>::max()))
            return QCborValue(qint64(u));
        return QCborValue(double(u));
    }
    case T::number_float:
        return QCborValue(value.get<double>());
    case T::string: {
        const auto& s = value.get_ref<const std::string&>();
        // The size is passed along so that a text holding an escaped NUL is not cut short there.
        return QCborValue(QString::fromUtf8(s.data(), qsizetype(s.size())));
    }
    case T::array: {
        QCborArray array;
        for (const auto& item : value)
            array.append(convert(item, depth + 1));
        return array;
    }
    case T::object: {
        QCborMap map;
        for (auto it = value.begin(); it != value.end(); ++it) {
            const auto& key = it.key();
            map.insert(QString::fromUtf8(key.data(), qsizetype(key.size())),
                       convert(it.value(), depth + 1));
        }
        return map;
    }
    case T::binary:
    case T::discarded:
        break;
    }
    throw DecodingException(QStringLiteral("The answer is not valid JSON"));
}

}  // namespace

Charset charsetOf(const QByteArray& contentType)
{
    const QList<QByteArray> parts = contentType.split(';');
    const QByteArray mediaType = parts.value(0).trimmed().toLower();
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray& part = parts[i];
        const qsizetype eq = part.indexOf('=');
        if (eq < 0 || part.left(eq).trimmed().toLower() != "charset")
            continue;
        // The first charset parameter decides. With application/json; charset="UTF-8" the quotes
        // go and the result is Utf8; an unknown name gives Latin1 even for application/json, whose
        // UTF-8 default applies only when no charset is given.
        return charsetByName(unquote(part.mid(eq + 1))).value_or(Charset::Latin1);
    }
    return mediaType == "application/json" ? Charset::Utf8 : Charset::Latin1;
}

QString decodeText(const QByteArray& bytes, Charset charset)
{
    switch (charset) {
    case Charset::Latin1:
        return QString::fromLatin1(bytes);
    case Charset::Ascii:
        for (const char c : bytes) {
            // Where char is signed, a byte such as 0xE9 is negative and would pass this check
            // without the cast.
            if (static_cast<unsigned char>(c) > 0x7F)
                throw DecodingException(QStringLiteral("The answer is not valid US-ASCII"));
        }
        return QString::fromLatin1(bytes);
    case Charset::Utf8:
        break;
    }
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // Assigning to a QString runs the conversion, so hasError can only be asked afterwards. Being
    // stateless, the decoder also reports a sequence cut off at the end instead of waiting for
    // more bytes.
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        throw DecodingException(QStringLiteral("The answer is not valid UTF-8"));
    return text;
}

QCborValue parse(const QString& text)
{
    // The byte position in the error below counts in this UTF-8 copy, not in the received bytes:
    // an é that came as one Latin-1 byte takes two here.
    const QByteArray utf8 = text.toUtf8();
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(utf8.constBegin(), utf8.constEnd());
    } catch (const nlohmann::json::parse_error& e) {
        // The position only: the answer's own text stays out of error messages.
        throw DecodingException(
            QStringLiteral("The answer is not valid JSON (at byte %1)").arg(e.byte));
    } catch (const nlohmann::json::exception&) {
        // A number out of range (1e400) and the like: as unreadable as invalid JSON.
        throw DecodingException(QStringLiteral("The answer holds a value out of range"));
    }
    return convert(document, 0);
}

}  // namespace vant::json
