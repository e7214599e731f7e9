/*
 * Feeds JSON text and single values to the record readers and compares the outcome with expected
 * fields, or expects a DecodingException. Answer text passes through object() into a CBOR map,
 * which the static readers turn into AuthResponse, SubscriptionInfo or PlanPrice; parseDate is
 * called directly on one value. A slot whose name ends in _data fills a table, and Qt Test runs
 * the slot of the same name once per row, fetching columns by name and type. No state is shared
 * between tests, and no server or network is involved.
 */
#include "core/api/api_exception.h"
#include "core/api/json_codec.h"
#include "models/auth_response.h"
#include "models/subscription.h"

#include <QtTest>

using namespace vant;

namespace {

// Takes NUL-terminated UTF-8. toMap() gives an empty map when the parsed value is not a map, so
// such a text would reach a reader looking like {}.
QCborMap object(const char* text)
{
    return json::parse(QString::fromUtf8(text)).toMap();
}

QDateTime utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::UTC);
}

// The result depends on the process's zone: five hours ahead of UTC, local(2024, 1, 15) is the
// instant 2024-01-14T19:00Z.
QDateTime local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::LocalTime);
}

}  // namespace

// The record readers and the date rule. Runs with a local zone 5 hours ahead of UTC, so
// that reading a zone-less value as UTC (or a zoned one as local time) shows.
class ApiRecordsTest : public QObject {
    Q_OBJECT

private slots:
    // The extra key inside user must be ignored, and the Cyrillic login shows that UTF-8 survives
    // parsing and reading.
    void authResponse()
    {
        const AuthResponse auth = AuthResponse::fromCbor(object(
            R"({"access_token":"t0k","expires_at":"2030-01-01T00:00:00Z",)"
            R"("user":{"id":"u-1","login":"Пётр","extra":1}})"));
        QCOMPARE(auth.accessToken, QStringLiteral("t0k"));
        QCOMPARE(auth.user.id, QStringLiteral("u-1"));
        QCOMPARE(auth.user.login, QStringLiteral("Пётр"));
    }

    // Every row breaks one thing and leaves the rest valid, so a row that stops throwing points at
    // the one check that was lost. All three top-level fields are required, and null counts as
    // missing.
    void malformedAuthResponse_data()
    {
        QTest::addColumn<QByteArray>("json");
        const QByteArray user = R"("user":{"id":"u","login":"l"})";
        const QByteArray expires = R"("expires_at":"2030-01-01T00:00:00Z")";
        QTest::newRow("no token") << "{" + user + "," + expires + "}";
        QTest::newRow("null token") << R"({"access_token":null,)" + user + "," + expires + "}";
        QTest::newRow("token not text") << R"({"access_token":7,)" + user + "," + expires + "}";
        QTest::newRow("no user") << R"({"access_token":"t",)" + expires + "}";
        QTest::newRow("user not object")
            << R"({"access_token":"t","user":"u",)" + expires + "}";
        QTest::newRow("no user id")
            << R"({"access_token":"t","user":{"login":"l"},)" + expires + "}";
        QTest::newRow("user id number")
            << R"({"access_token":"t","user":{"id":5,"login":"l"},)" + expires + "}";
        QTest::newRow("no login") << R"({"access_token":"t","user":{"id":"u"},)" + expires + "}";
        QTest::newRow("no expiry") << R"({"access_token":"t",)" + user + "}";
        // This number is 2030-01-01T00:00:00Z in epoch seconds, the instant the valid rows carry
        // as text. It is still refused: an expiry has to be text.
        QTest::newRow("expiry number") << R"({"access_token":"t",)" + user + R"(,"expires_at":1893456000})";
        QTest::newRow("expiry malformed")
            << R"({"access_token":"t",)" + user + R"(,"expires_at":"next year"})";
        // Well formed but not on the calendar, so matching the digit pattern alone is not enough.
        QTest::newRow("expiry impossible date")
            << R"({"access_token":"t",)" + user + R"(,"expires_at":"2030-02-30T00:00:00Z"})";
    }

    // Rows must be well-formed JSON, because object() runs inside the checked expression and a
    // DecodingException from parsing would count as a pass too.
    void malformedAuthResponse()
    {
        QFETCH(QByteArray, json);
        QVERIFY_THROWS_EXCEPTION(DecodingException, AuthResponse::fromCbor(object(json.constData())));
    }

    // Unlike the sign-in answer, a subscription has no required field: whatever is absent or null
    // takes a default, with active false and autoRenew true.
    void subscription_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("active");
        QTest::addColumn<bool>("autoRenew");
        QTest::addColumn<QDateTime>("endsAt");  // invalid: none
        QTest::addColumn<QString>("amount");    // empty: no price

        QTest::newRow("empty object") << QByteArray("{}") << false << true << QDateTime() << QString();
        QTest::newRow("all null")
            << QByteArray(R"({"active":null,"auto_renew":null,"ends_at":null,"price":null,)"
                          R"("status":null,"has_vpn":null,"plan":null,"starts_at":null})")
            << false << true << QDateTime() << QString();
        // The status, VPN, plan and start fields are not compared afterwards; here they only have
        // to decode without an exception.
        QTest::newRow("full")
            << QByteArray(R"({"active":true,"auto_renew":false,"ends_at":"2025-03-01T12:00:00Z",)"
                          R"("starts_at":"2025-02-01T12:00:00Z","status":"active","has_vpn":true,)"
                          R"("plan":"month","price":{"amount":299,"currency":"RUB","plan":"month"}})")
            << true << false << utc(2025, 3, 1, 12) << QStringLiteral("299");
        // The same instant as the end date in the row above, given in epoch seconds. A number
        // yields no end date instead of an exception, whereas a numeric expiry in a sign-in answer
        // throws.
        QTest::newRow("end date as number")
            << QByteArray(R"({"active":true,"ends_at":1740830400})") << true << true << QDateTime()
            << QString();
        QTest::newRow("unparsable dates")
            << QByteArray(R"({"ends_at":"soon","starts_at":"whenever"})") << false << true
            << QDateTime() << QString();
        // A price of the wrong type is dropped as a whole, but a wrong type inside a price object
        // throws, as the malformed rows show.
        QTest::newRow("price not an object")
            << QByteArray(R"({"price":"299"})") << false << true << QDateTime() << QString();
        // An empty object still counts as a price, with the amount defaulting to "0". That differs
        // from the empty string, which in this column means no price.
        QTest::newRow("price without amount")
            << QByteArray(R"({"price":{}})") << false << true << QDateTime() << QStringLiteral("0");
    }

    void subscription()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, active);
        QFETCH(bool, autoRenew);
        QFETCH(QDateTime, endsAt);
        QFETCH(QString, amount);
        const SubscriptionInfo info = SubscriptionInfo::fromCbor(object(json.constData()));
        QCOMPARE(info.active, active);
        QCOMPARE(info.autoRenew, autoRenew);
        // Presence is compared before the value. QCOMPARE leaves the slot on a mismatch, so the
        // optional is dereferenced only when both sides have a date.
        QCOMPARE(info.endsAt.has_value(), endsAt.isValid());
        if (endsAt.isValid())
            QCOMPARE(*info.endsAt, endsAt);
        QCOMPARE(info.price.has_value(), !amount.isEmpty());
        if (info.price)
            QCOMPARE(info.price->amount, amount);
    }

    // Booleans and text fields are not coerced: 1, 0 and "true" are errors, not truth values. This
    // strictness does not extend to dates or to the price as a whole, which fall back to none.
    void malformedSubscription_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("active text") << QByteArray(R"({"active":"yes"})");
        QTest::newRow("active number") << QByteArray(R"({"active":1})");
        QTest::newRow("auto_renew number") << QByteArray(R"({"auto_renew":0})");
        QTest::newRow("status number") << QByteArray(R"({"status":1})");
        QTest::newRow("has_vpn text") << QByteArray(R"({"has_vpn":"true"})");
        QTest::newRow("plan object") << QByteArray(R"({"plan":{}})");
        QTest::newRow("price currency number") << QByteArray(R"({"price":{"currency":643}})");
        QTest::newRow("price plan bool") << QByteArray(R"({"price":{"plan":true}})");
    }

    void malformedSubscription()
    {
        QFETCH(QByteArray, json);
        QVERIFY_THROWS_EXCEPTION(DecodingException,
                                 SubscriptionInfo::fromCbor(object(json.constData())));
    }

    // An amount is kept as text. Integers print as they are, floating-point numbers always show a
    // fraction, and text passes through untouched.
    void amount_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("amount");
        QTest::newRow("integer") << QByteArray(R"({"amount":299})") << QStringLiteral("299");
        // 2^53 + 1 has no exact double. Going through one would give 9007199254740992, so integers
        // must stay integers the whole way.
        QTest::newRow("integer beyond 2^53")
            << QByteArray(R"({"amount":9007199254740993})") << QStringLiteral("9007199254740993");
        QTest::newRow("negative integer") << QByteArray(R"({"amount":-5})") << QStringLiteral("-5");
        // The decimal point makes this a double, which cannot remember its trailing zeros; the
        // single ".0" still sets it apart from the integer 299.
        QTest::newRow("fraction zeros") << QByteArray(R"({"amount":299.00})") << QStringLiteral("299.0");
        QTest::newRow("fraction") << QByteArray(R"({"amount":299.5})") << QStringLiteral("299.5");
        // The shortest digits that read back as the same double are used, so 0.10 becomes 0.1 and
        // not a long binary expansion.
        QTest::newRow("shortest round trip") << QByteArray(R"({"amount":0.10})") << QStringLiteral("0.1");
        // Exponent notation also makes a double, hence 300.0 although the value is whole.
        QTest::newRow("exponent") << QByteArray(R"({"amount":3e2})") << QStringLiteral("300.0");
        QTest::newRow("negative zero") << QByteArray(R"({"amount":-0.0})") << QStringLiteral("-0.0");
        QTest::newRow("tiny") << QByteArray(R"({"amount":1.5e-7})") << QStringLiteral("1.5e-7");
        // Very large values keep an exponent, with ".0" added to the mantissa and an explicit plus
        // sign.
        QTest::newRow("huge") << QByteArray(R"({"amount":1e21})") << QStringLiteral("1.0e+21");
        QTest::newRow("text unchanged") << QByteArray(R"({"amount":" 299.00 "})") << QStringLiteral(" 299.00 ");
        QTest::newRow("absent") << QByteArray(R"({"currency":"RUB"})") << QStringLiteral("0");
        QTest::newRow("null") << QByteArray(R"({"amount":null})") << QStringLiteral("0");
    }

    void amount()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, amount);
        QCOMPARE(PlanPrice::fromCbor(object(json.constData())).amount, amount);
    }

    // The expiry has no time part and is still accepted, so a bare date satisfies the required
    // field.
    void readersFromJsonObjects()
    {
        // The QJsonObject entry point (the repository's) reads the same way as the decoded answers.
        const AuthResponse auth = AuthResponse::fromJson(QJsonObject{
            {"access_token", "t"}, {"expires_at", "2030-01-01"},
            {"user", QJsonObject{{"id", "1"}, {"login", "l"}}}});
        QCOMPARE(auth.user.login, QStringLiteral("l"));
    }

    // The first block must parse and the second must give nothing. Text with Z or an offset is
    // expected in UTC, text without a zone in local time.
    void dates_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QDateTime>("expected");  // invalid: not a date

        QTest::newRow("zulu") << "2024-01-15T10:30:00Z" << utc(2024, 1, 15, 10, 30);
        QTest::newRow("lower-case zulu") << "2024-01-15T10:30:00z" << utc(2024, 1, 15, 10, 30);
        QTest::newRow("positive offset") << "2024-01-15T10:30:00+03:00" << utc(2024, 1, 15, 7, 30);
        // A negative offset is added to reach UTC: 10:30 plus 1:30 is 12:00.
        QTest::newRow("negative offset, no colon") << "2024-01-15T10:30:00-0130" << utc(2024, 1, 15, 12, 0);
        // Two hours back from 01:00 crosses midnight, so the date changes as well as the time.
        QTest::newRow("offset hours only") << "2024-01-15T01:00+02" << utc(2024, 1, 14, 23, 0);
        QTest::newRow("compact") << "20240115T103000Z" << utc(2024, 1, 15, 10, 30);
        QTest::newRow("blank separator") << "2024-01-15 10:30Z" << utc(2024, 1, 15, 10, 30);
        QTest::newRow("hour only") << "2024-01-15T10Z" << utc(2024, 1, 15, 10);
        // QDateTime holds milliseconds, so six fraction digits come down to 123.
        QTest::newRow("fraction") << "2024-01-15T10:30:00.123456Z" << utc(2024, 1, 15, 10, 30, 0, 123);
        // The digit is a fraction of a second, not a count of milliseconds: 5 means 500 ms.
        QTest::newRow("comma fraction") << "2024-01-15T10:30:00,5Z" << utc(2024, 1, 15, 10, 30, 0, 500);
        QTest::newRow("six-digit signed year") << "+002024-01-15T00:00:00Z" << utc(2024, 1, 15);
        QTest::newRow("leap day") << "2024-02-29T00:00:00Z" << utc(2024, 2, 29);
        QTest::newRow("date only is local") << "2024-01-15" << local(2024, 1, 15);
        QTest::newRow("no zone is local") << "2024-01-15T10:30:00" << local(2024, 1, 15, 10, 30);

        QTest::newRow("month 13") << "2024-13-01T00:00:00Z" << QDateTime();
        QTest::newRow("february 30") << "2024-02-30" << QDateTime();
        QTest::newRow("hour 25") << "2024-01-15T25:00Z" << QDateTime();
        QTest::newRow("minute 60") << "2024-01-15T10:60Z" << QDateTime();
        // From here the shape is wrong, not the range: fields need their full width, a fraction
        // needs seconds before it, and surrounding blanks are not trimmed.
        QTest::newRow("one-digit month") << "2024-1-15" << QDateTime();
        QTest::newRow("day first") << "15.01.2024" << QDateTime();
        QTest::newRow("three-digit year") << "202-01-15" << QDateTime();
        QTest::newRow("one-digit offset") << "2024-01-15T10:30+3" << QDateTime();
        QTest::newRow("fraction without seconds") << "2024-01-15T10:30.5Z" << QDateTime();
        QTest::newRow("blank around") << " 2024-01-15" << QDateTime();
        QTest::newRow("words") << "tomorrow" << QDateTime();
        QTest::newRow("empty") << "" << QDateTime();
    }

    void dates()
    {
        QFETCH(QString, text);
        QFETCH(QDateTime, expected);
        const std::optional<QDateTime> parsed = parseDate(QCborValue(text));
        QCOMPARE(parsed.has_value(), expected.isValid());
        if (!parsed)
            return;
        // Comparing two QDateTime values looks only at the instant, so the time spec is checked
        // separately. A value read with +03:00 must come back converted to UTC, not carrying its
        // offset.
        QCOMPARE(parsed->timeSpec(), expected.timeSpec());
        QCOMPARE(parsed->date(), expected.date());
        QCOMPARE(parsed->time(), expected.time());
        QCOMPARE(parsed->toMSecsSinceEpoch(), expected.toMSecsSinceEpoch());
    }

    void nonTextDates_data()
    {
        QTest::addColumn<QCborValue>("value");
        // A default-constructed QCborValue is undefined, which is what looking up a missing key in
        // a QCborMap returns.
        QTest::newRow("absent") << QCborValue();
        QTest::newRow("null") << QCborValue(nullptr);
        // 2024-01-15T10:30:00Z in epoch seconds, a plausible date that must still be refused
        // because it is not text.
        QTest::newRow("epoch seconds") << QCborValue(1705314600);
        // As text these digits would be a valid compact date; the type decides, not the digits.
        QTest::newRow("digits of a compact date") << QCborValue(20240115);
        QTest::newRow("bool") << QCborValue(true);
    }

    void nonTextDates()
    {
        QFETCH(QCborValue, value);
        QVERIFY(!parseDate(value).has_value());
    }
};

// Runs the tests under a QCoreApplication, without a GUI. The moc output is included below because
// the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(ApiRecordsTest)
#include "api_records_test.moc"
