#pragma once

#include "utils/error.h"

#include <QCborMap>
#include <QCborValue>
#include <QString>

#include <optional>

namespace vant {

// A malformed answer: bytes invalid in their character set, invalid JSON, or a record
// whose required key is missing or of the wrong type. `message()` says what was wrong;
// the user reads the plain Russian description.
class DecodingException : public Error {
public:
    explicit DecodingException(QString message);

    const QString& message() const { return _message; }
    QString description() const override;

private:
    QString _message;
};

namespace failureText {
// What the user reads of a malformed answer.
QString unreadableAnswer();
}  // namespace failureText

}  // namespace vant

// Field readers shared by the record readers. A missing required key or a value of the
// wrong JSON type throws DecodingException naming the record and the key.

namespace vant::json {

QString requiredString(const QCborMap& json, const char* record, const char* key);
QCborMap requiredObject(const QCborMap& json, const char* record, const char* key);
// Absent or null gives `fallback`.
bool optionalBool(const QCborMap& json, const char* record, const char* key, bool fallback);
// Absent or null gives none.
std::optional<QString> optionalString(const QCborMap& json, const char* record, const char* key);

// The text form of a JSON value: a text as it is, a number by numberText, true/false/null
// as written, arrays and objects as compact JSON.
QString textForm(const QCborValue& value);

// An integer as its decimal digits; a floating-point number in the shortest form that
// reads back to the same value, with at least one decimal (299.0, 0.1, 1.5e-7 as 1.5e-7).
QString numberText(const QCborValue& number);
QString doubleText(double value);

}  // namespace vant::json
