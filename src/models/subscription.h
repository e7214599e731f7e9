#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace vant {

struct PlanPrice {
    QString amount = QStringLiteral("0");

    static PlanPrice fromJson(const QJsonObject& json);
};

struct SubscriptionInfo {
    bool active = false;
    bool autoRenew = true;
    std::optional<QDateTime> endsAt;
    std::optional<PlanPrice> price;

    // Absent or null keys take the defaults above; a present value of the wrong JSON type
    // is a DecodingException.
    static SubscriptionInfo fromJson(const QJsonObject& json);
};

// An ISO 8601 date-time text as a date: none for null, absent, non-text or unparsable
// values. A value with a zone is that instant in UTC; one without is local time.
std::optional<QDateTime> parseDate(const QJsonValue& value);

}  // namespace vant
