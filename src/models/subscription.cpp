/*
 * Reads a subscription answer, already decoded to CBOR, into plain values, and turns ISO 8601
 * texts into date-times. SubscriptionInfo::fromCbor takes its flags through the json readers, its
 * end date through parseDate and a nested map through PlanPrice::fromCbor. parseDate passes only
 * texts on to parseIsoDateTime. A bad date gives none, while the json readers throw on a wrong
 * type.
 */
#include "models/subscription.h"

#include "models/json_fields.h"

#include <QRegularExpression>

namespace vant {

QString planPriceText()
{
    return QStringLiteral("149 RUB / мес");
}

PlanPrice PlanPrice::fromCbor(const QCborMap& json)
{
    // Read only for the type check: a plan or currency that is neither text nor null throws, and
    // the values are dropped.
    json::optionalString(json, "PlanPrice", "plan");
    json::optionalString(json, "PlanPrice", "currency");
    PlanPrice price;
    const QCborValue amount = json.value(QStringLiteral("amount"));
    if (!amount.isUndefined() && !amount.isNull())
        price.amount = json::textForm(amount);
    return price;
}

SubscriptionInfo SubscriptionInfo::fromCbor(const QCborMap& json)
{
    constexpr const char* record = "SubscriptionInfo";
    json::optionalString(json, record, "status");
    json::optionalBool(json, record, "has_vpn", false);
    json::optionalString(json, record, "plan");
    parseDate(json.value(QStringLiteral("starts_at")));

    SubscriptionInfo info;
    info.active = json::optionalBool(json, record, "active", false);
    info.autoRenew = json::optionalBool(json, record, "auto_renew", true);
    info.endsAt = parseDate(json.value(QStringLiteral("ends_at")));
    const QCborValue price = json.value(QStringLiteral("price"));
    if (price.isMap())
        info.price = PlanPrice::fromCbor(price.toMap());
    return info;
}

std::optional<QDateTime> parseDate(const QCborValue& value)
{
    // Only texts can be dates: a number (seconds since an epoch, or digits that happen to
    // look like a compact date) is not one.
    if (!value.isString())
        return std::nullopt;
    return parseIsoDateTime(value.toString());
}

std::optional<QDateTime> parseIsoDateTime(const QString& text)
{
    // date: (+|-)YYYY[YY] [-] MM [-] DD
    // time: hh [[:] mm [[:] ss [(.|,) fraction]]]
    // zone: Z | z | (+|-) hh [[:] mm]
    static const QRegularExpression grammar(QStringLiteral(
        "^([+-]?\\d{4,6})-?(\\d\\d)-?(\\d\\d)"
        "(?:[T ](\\d\\d)(?::?(\\d\\d)(?::?(\\d\\d)(?:[.,](\\d+))?)?)?"
        "(?:([zZ])|([+-])(\\d\\d)(?::?(\\d\\d))?)?)?$"));
    // Separators are optional, so "20240501" backtracks to year 2024, month 05, day 01.
    const QRegularExpressionMatch m = grammar.match(text);
    if (!m.hasMatch())
        return std::nullopt;

    // A group that took no part in the match is empty and reads as 0, so a date alone means
    // midnight.
    const auto number = [&m](int group) { return m.captured(group).toInt(); };
    int year = number(1);
    // ISO 8601 counts a year 0 (1 BC); QDate has none.
    if (year <= 0)
        year -= 1;
    const QDate date(year, number(2), number(3));
    if (!date.isValid())
        return std::nullopt;

    int milliseconds = 0;
    // The fraction is cut or padded to three digits: "5" gives 500 ms, "123456" gives 123.
    if (m.hasCaptured(7))
        milliseconds = m.captured(7).left(3).leftJustified(3, QLatin1Char('0')).toInt();
    const QTime time(number(4), number(5), number(6), milliseconds);
    if (!time.isValid())
        return std::nullopt;

    if (!m.hasCaptured(8) && !m.hasCaptured(9))
        return QDateTime(date, time, Qt::LocalTime);

    int offsetSeconds = 0;
    if (m.hasCaptured(9)) {
        const int hours = number(10);
        const int minutes = number(11);
        // QTime never sees the offset, so its range is checked here.
        if (hours > 23 || minutes > 59)
            return std::nullopt;
        offsetSeconds = (hours * 60 + minutes) * 60;
        if (m.captured(9) == QLatin1String("-"))
            offsetSeconds = -offsetSeconds;
    }
    // An offset ahead of UTC is taken away: 01:00+03:00 adds -10800 seconds and gives 22:00 UTC on
    // the day before.
    return QDateTime(date, time, Qt::UTC).addSecs(-offsetSeconds);
}

}  // namespace vant
