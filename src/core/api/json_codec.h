#pragma once

#include "models/json_fields.h"

#include <QByteArray>
#include <QCborValue>
#include <QString>

// The client's JSON reading. Answers are decoded into QCborValue trees rather than
// QJsonValue because QJsonValue folds a number written as 299.0 into the integer 299, and
// the records need to know how a number was written (see numberText, models/json_fields.h).

namespace vant::json {

// The character sets an answer may be written in.
enum class Charset { Utf8, Latin1, Ascii };

// The set named by a "Content-Type" header value: application/json without a charset is
// UTF-8; a charset naming UTF-8, ISO-8859-1 or US-ASCII (or one of their registered
// aliases) selects it; anything else is ISO-8859-1.
Charset charsetOf(const QByteArray& contentType);

// Strict decoding: a byte sequence that is invalid in `charset` throws DecodingException.
QString decodeText(const QByteArray& bytes, Charset charset);

// Parses a whole JSON text (any JSON value at the top); invalid JSON throws
// DecodingException. Integers stay QCborValue integers, numbers written with a fraction
// or an exponent stay doubles.
QCborValue parse(const QString& text);

}  // namespace vant::json
