// The line-based JSON wire format shared by the client and the helper.

#include "tunnelwire/tunnel_protocol.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

using namespace vant::tunnelwire;

// Checks the wire format from both ends: requests, results, errors and events are encoded,
// stripped of their line feed and parsed back, and malformed requests are matched to an error code
// and the id the reply would carry. The last tests feed LineSplitter, which turns pieces of a byte
// stream into whole lines and reports when one is too long. The parsers take a line without its
// terminator, so encoder output goes through chopped(1) first. The tests share no state; their
// tables supply the cases one row at a time.
class TunnelProtocolTest : public QObject {
    Q_OBJECT
private slots:
    void requestRoundTrip()
    {
        // The invalid QVariant is an argument given as null. It has to arrive as a JSON null under
        // its key, or "given as null" and "not given" would look the same.
        const QVariantMap args{{"localizedDescription", "zavo0"}, {"groupId", QVariant()}};
        const auto line = encodeRequest(7, "initialize", toJson(args));
        QVERIFY(line.endsWith('\n'));
        QCOMPARE(line.count('\n'), 1);  // one message, one line
        const auto parsed = parseRequest(line.chopped(1));
        QVERIFY(!parsed.error);
        // toInteger() falls back to 0 for a value that is no integer, so an id lost on the way
        // fails here instead of passing unnoticed.
        QCOMPARE(parsed.request.id.toInteger(), 7);
        QCOMPARE(parsed.request.method, QStringLiteral("initialize"));
        const auto back = fromJson(parsed.request.args).toMap();
        QCOMPARE(back.value("localizedDescription").toString(), QStringLiteral("zavo0"));
        QVERIFY(back.contains("groupId"));  // the key stays, with its null
        QVERIFY(back.value("groupId").isNull());
    }

    void badRequests_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("code");
        // The id expected in the parsed request: Null where none could be read, otherwise the
        // number, even though the request is refused.
        QTest::addColumn<QJsonValue>("id");
        QTest::newRow("not json") << QByteArray("garbage") << badRequest << QJsonValue(QJsonValue::Null);
        QTest::newRow("array") << QByteArray("[1,2]") << badRequest << QJsonValue(QJsonValue::Null);
        QTest::newRow("no id") << QByteArray(R"({"v":1,"method":"stage"})") << badRequest
                               << QJsonValue(QJsonValue::Null);
        // Text that looks like a number is not converted: "1" is no id, just as 1.5 below is not
        // rounded to one.
        QTest::newRow("text id") << QByteArray(R"({"v":1,"id":"1","method":"stage"})") << badRequest
                                 << QJsonValue(QJsonValue::Null);
        QTest::newRow("fractional id") << QByteArray(R"({"v":1,"id":1.5,"method":"stage"})") << badRequest
                                       << QJsonValue(QJsonValue::Null);
        // Ids beyond what a double holds exactly are refused, never converted (UB for >= 2^63).
        QTest::newRow("id 2^63") << QByteArray(R"({"v":1,"id":9223372036854775808,"method":"stage"})")
                                 << badRequest << QJsonValue(QJsonValue::Null);
        // This value fits a signed 64-bit integer and a double exactly, so the bound tested is the
        // range of exact integers, on the negative side too.
        QTest::newRow("id -2^63") << QByteArray(R"({"v":1,"id":-9223372036854775808,"method":"stage"})")
                                  << badRequest << QJsonValue(QJsonValue::Null);
        QTest::newRow("id 1e300") << QByteArray(R"({"v":1,"id":1e300,"method":"stage"})") << badRequest
                                  << QJsonValue(QJsonValue::Null);
        // 2^53 itself is exact in a double, but 2^53 + 1 rounds to it, so the two ids could not be
        // told apart. The largest id accepted is therefore one less.
        QTest::newRow("id 2^53") << QByteArray(R"({"v":1,"id":9007199254740992,"method":"stage"})")
                                 << badRequest << QJsonValue(QJsonValue::Null);
        // A version mismatch still hands back the id, so the sender can match the refusal to its
        // request.
        QTest::newRow("other version") << QByteArray(R"({"v":2,"id":3,"method":"stage"})")
                                       << unsupportedVersion << QJsonValue(3);
        // A missing version counts as a different version, not as a malformed request.
        QTest::newRow("no version") << QByteArray(R"({"id":3,"method":"stage"})") << unsupportedVersion
                                    << QJsonValue(3);
        QTest::newRow("no method") << QByteArray(R"({"v":1,"id":4})") << badRequest << QJsonValue(4);
        QTest::newRow("empty method") << QByteArray(R"({"v":1,"id":4,"method":"","args":[]})") << badRequest
                                      << QJsonValue(4);
        QTest::newRow("method not text") << QByteArray(R"({"v":1,"id":5,"method":5})") << badRequest
                                         << QJsonValue(5);
    }
    void badRequests()
    {
        QFETCH(QByteArray, line);
        QFETCH(QString, code);
        QFETCH(QJsonValue, id);
        const auto parsed = parseRequest(line);
        // QVERIFY leaves the function when it fails, so error is not dereferenced below unless it
        // is set.
        QVERIFY(parsed.error);
        QCOMPARE(parsed.error->code, code);
        QVERIFY(!parsed.error->message.isEmpty());
        // The reply carries the request's id whenever one could be read.
        QCOMPARE(parsed.request.id, id);
    }

    void largestIdIsAccepted()
    {
        const auto parsed = parseRequest(R"({"v":1,"id":9007199254740991,"method":"stage"})");
        QVERIFY(!parsed.error);
        QCOMPARE(parsed.request.id.toInteger(), Q_INT64_C(9007199254740991));
    }

    // One parser sorts three kinds of message: a result and an error carry an id, an event carries
    // a name instead. An empty return means the line is none of them.
    void incomingMessages()
    {
        const auto result = parseIncoming(encodeResult(3, "connected").chopped(1));
        QVERIFY(result && !result->isEvent && !result->error);
        QCOMPARE(result->id.toInteger(), 3);
        QCOMPARE(result->value.toString(), QStringLiteral("connected"));

        const auto error = parseIncoming(encodeError(4, {hooksRefused, "нет"}).chopped(1));
        // The outer error is the parsed message, the inner one the failure it reports; both must
        // be there before the fields are read.
        QVERIFY(error && error->error);
        QCOMPARE(error->error->code, QString::fromLatin1(hooksRefused));
        QCOMPARE(error->error->message, QStringLiteral("нет"));

        const auto event = parseIncoming(encodeEvent("stage", "prepare").chopped(1));
        QVERIFY(event && event->isEvent);
        QCOMPARE(event->event, QStringLiteral("stage"));
        QCOMPARE(event->value.toString(), QStringLiteral("prepare"));

        // Unlike parseRequest, an unreadable line or a foreign version gives no message at all
        // here, with no error code and no id.
        QVERIFY(!parseIncoming("nonsense"));
        QVERIFY(!parseIncoming(R"({"v":9,"id":1,"result":null})"));
    }

    void channelValues()
    {
        QCOMPARE(toJson(QVariant()), QJsonValue(QJsonValue::Null));
        QCOMPARE(toJson(QStringLiteral("текст")), QJsonValue(QStringLiteral("текст")));
        // The way back from null: an invalid QVariant, so null survives a round trip through both
        // functions.
        QVERIFY(!fromJson(QJsonValue::Null).isValid());
        QCOMPARE(fromJson(QJsonValue("connected")).toString(), QStringLiteral("connected"));
    }

    void splitsLines()
    {
        LineSplitter lines;
        // The piece ends inside the second line. The first line comes out without its carriage
        // return; the rest, {"b", is held until the next append completes it to {"b":2}.
        lines.append("{\"a\":1}\r\n{\"b\"");
        QCOMPARE(lines.next(), std::optional<QByteArray>("{\"a\":1}"));
        QVERIFY(!lines.next());
        lines.append(":2}\n");
        QCOMPARE(lines.next(), std::optional<QByteArray>("{\"b\":2}"));
        QVERIFY(!lines.next());
        QVERIFY(!lines.overflowed());
    }

    void refusesOverlongLines_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        // No line feed ever comes, so the splitter has to give up on length alone; waiting for the
        // end would let the buffer grow without bound.
        QTest::newRow("without line feed") << QByteArray(maxLineBytes + 1, 'x');
        QTest::newRow("with a late line feed") << QByteArray(maxLineBytes + 1, 'x') + '\n';
        QTest::newRow("after a good line") << QByteArray("ok\n") + QByteArray(maxLineBytes + 1, 'x');
    }
    void refusesOverlongLines()
    {
        QFETCH(QByteArray, bytes);
        LineSplitter lines;
        lines.append(bytes);
        // Lines that do come out must fit the limit. The overflow is checked after draining, so it
        // may be noticed in append() or in next().
        while (auto line = lines.next())
            QVERIFY(line->size() <= maxLineBytes);
        QVERIFY(lines.overflowed());
    }

    // Lines as the socket delivers them (16 KiB at a time): a peer that may control the tunnel
    // sends a start of ten thousand ranges in one line; anyone else stays at the small limit.
    // A line feed that comes in a later piece is found, and so is a line beyond it.
    void linesInPiecesUpToTheLimit_data()
    {
        QTest::addColumn<qsizetype>("limit");
        QTest::addColumn<qsizetype>("first");   // the first line's length
        QTest::addColumn<bool>("accepted");
        // 1 MiB is 64 pieces of 16 KiB without a line feed; the 65th brings the line feed and the
        // whole second line.
        QTest::newRow("1 MiB request of a peer that may control") << maxRequestLineBytes << qsizetype(1024 * 1024) << true;
        // The limit is inclusive and does not count the line feed: exactly this length passes, one
        // byte more is refused.
        QTest::newRow("request at the limit") << maxRequestLineBytes << maxRequestLineBytes << true;
        QTest::newRow("request one byte over") << maxRequestLineBytes << maxRequestLineBytes + 1 << false;
        QTest::newRow("1 MiB from anyone else") << maxLineBytes << qsizetype(1024 * 1024) << false;
        QTest::newRow("small line, small limit") << maxLineBytes << qsizetype(100) << true;
    }
    void linesInPiecesUpToTheLimit()
    {
        QFETCH(qsizetype, limit);
        QFETCH(qsizetype, first);
        QFETCH(bool, accepted);
        QByteArray stream(first, 'x');
        // Letters every 997 bytes make pieces distinguishable: offset 0 gets 'a', 997 gets 'j'
        // (997 % 26 = 9), 1994 gets 's'. Pieces put together in the wrong order would then fail
        // the comparison, which plain 'x' bytes would not show.
        for (qsizetype i = 0; i < first; i += 997)
            stream[i] = char('a' + i % 26);
        stream += "\n{\"v\":1}\n";
        LineSplitter lines;
        lines.setLimit(limit);
        QList<QByteArray> got;
        for (qsizetype at = 0; at < stream.size(); at += 16 * 1024) {
            lines.append(stream.mid(at, 16 * 1024));
            while (auto line = lines.next())
                got.append(*line);
        }
        QCOMPARE(lines.overflowed(), !accepted);
        if (accepted) {
            QCOMPARE(got.size(), 2);
            QCOMPARE(got[0], stream.left(first));
            QCOMPARE(got[1], QByteArray("{\"v\":1}"));
        } else {
            // After an overflow nothing more comes out, not even the short line that follows: the
            // splitter does not pick up again at the next line feed.
            QVERIFY(got.isEmpty());
        }
    }
};

QTEST_GUILESS_MAIN(TunnelProtocolTest)
#include "tunnel_protocol_test.moc"
