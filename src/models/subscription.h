#pragma once

#include <QDateTime>
#include <QCborMap>
#include <QString>

#include <optional>

namespace vant {

struct PlanPrice {
    QString amount = QStringLiteral("0");

    // "amount": a text as it is, an integer as its digits, a number written with a fraction
    // or an exponent in its shortest form with at least one decimal (299.00 gives "299.0").
    // A QJsonObject cannot tell 299.0 from 299: the reader takes an answer as the ApiClient
    // decoded it, with that difference kept.
    static PlanPrice fromCbor(const QCborMap& json);
};

struct SubscriptionInfo {
    bool active = false;
    bool autoRenew = true;
    std::optional<QDateTime> endsAt;
    std::optional<PlanPrice> price;

    // Absent or null keys take the defaults above; a present value of the wrong JSON type
    // is a DecodingException.
    static SubscriptionInfo fromCbor(const QCborMap& json);
};

// The plan's price as the client shows it, whatever amount the backend reports: on the
// home pane's card and on the subscription pane.
QString planPriceText();

// An ISO 8601 date-time text as a date: none for null, absent, non-text or unparsable
// values. A value with a zone is that instant in UTC; one without is local time.
std::optional<QDateTime> parseDate(const QCborValue& value);
// The ISO 8601 date-time grammar itself; none when `text` does not follow it.
std::optional<QDateTime> parseIsoDateTime(const QString& text);

}  // namespace vant
