#pragma once

#include <QCborMap>
#include <QString>

#include <optional>

// Field readers shared by the record readers. A missing required key or a value of the
// wrong JSON type throws DecodingException naming the record and the key.

namespace vant::json {

QString requiredString(const QCborMap& json, const char* record, const char* key);
QCborMap requiredObject(const QCborMap& json, const char* record, const char* key);
// Absent or null gives `fallback`.
bool optionalBool(const QCborMap& json, const char* record, const char* key, bool fallback);
// Absent or null gives none.
std::optional<QString> optionalString(const QCborMap& json, const char* record, const char* key);

}  // namespace vant::json
