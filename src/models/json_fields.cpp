#include "models/json_fields.h"

#include "core/api/api_exception.h"

namespace vant::json {

namespace {

QCborValue field(const QCborMap& json, const char* key)
{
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

}  // namespace vant::json
