/*
 * Pins down the exact text that ensurePersistentKeepalive and extractEndpoint produce for
 * WireGuard configs. Each test slot has a `_data` slot that fills a table of named rows, and Qt
 * Test runs the test once per row. The keep-alive rows cover four outcomes: text returned as it
 * was, a line rewritten, a line inserted after a peer header, or a peer section appended. The
 * endpoint rows show which text counts as the value and when there is none.
 */
#include "utils/wg_config.h"

#include <QTest>

#include <optional>

using namespace vant;

namespace {

// Builds texts with characters that are awkward to write in a literal.
QString text(const char16_t* utf16) { return QString::fromUtf16(utf16); }

}  // namespace

// Qt Test pairs the slots by name: `keepalive_data` feeds `keepalive`. Renaming one without the
// other breaks the link, and the slots must stay private slots for the runner to find them.
class WgConfigTest : public QObject {
    Q_OBJECT

private slots:
    void keepalive_data();
    void keepalive();
    void endpoint_data();
    void endpoint();
};

void WgConfigTest::keepalive_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");

    // Nothing to amend: the input comes back as it was, white space included.
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("spaces and line breaks") << " \n\t\r\n " << " \n\t\r\n ";
    // No-break space, byte order mark, line separator and ideographic space count as white space
    // too, so this text is as blank as the one above.
    QTest::newRow("script white space only") << text(u"\u00A0\uFEFF\u2028\u3000") << text(u"\u00A0\uFEFF\u2028\u3000");

    // An existing keep-alive line is rewritten in place.
    QTest::newRow("replaced")
        << "[Interface]\nPrivateKey = k\n\n[Peer]\nPublicKey = p\nPersistentKeepalive = 10\nEndpoint = h:1\n"
        << "[Interface]\nPrivateKey = k\n\n[Peer]\nPublicKey = p\nPersistentKeepalive = 25\nEndpoint = h:1";
    // The old number does not matter: even 0, which turns keep-alives off in WireGuard, becomes
    // 25.
    QTest::newRow("lower case, no spaces, zero")
        << "[Peer]\npersistentkeepalive=0\nEndpoint = h:1"
        << "[Peer]\nPersistentKeepalive = 25\nEndpoint = h:1";
    QTest::newRow("odd case, wide spacing")
        << "[Peer]\nPERSISTENTkeepALIVE \t=   7"
        << "[Peer]\nPersistentKeepalive = 25";
    QTest::newRow("two lines, both replaced")
        << "[Peer]\nPersistentKeepalive = 1\n[Peer]\nPersistentKeepalive = 2"
        << "[Peer]\nPersistentKeepalive = 25\n[Peer]\nPersistentKeepalive = 25";
    QTest::newRow("trailing spaces swallowed")
        << "[Peer]\nPersistentKeepalive = 5   \nA = 1"
        << "[Peer]\nPersistentKeepalive = 25\nA = 1";
    // The match runs over white space but has to stop where a line ends, and the last such place
    // is before the final line feed. So `5\n\n \n` leaves a single `\n` in front of `[Interface]`.
    QTest::newRow("blank lines below swallowed except the last line feed")
        << "PersistentKeepalive = 5\n\n \n[Interface]"
        << "PersistentKeepalive = 25\n[Interface]";
    QTest::newRow("spacing around = may span lines")
        << "[Peer]\nPersistentKeepalive\n=\n7\nA = 1"
        << "[Peer]\nPersistentKeepalive = 25\nA = 1";
    QTest::newRow("script white space around =")
        << text(u"[Peer]\nPersistentKeepalive\u00A0=\u200A9")
        << "[Peer]\nPersistentKeepalive = 25";
    // The CR is white space before the line feed, so it goes with the old line, while the header
    // above keeps its CRLF. The break at the end of the text is trimmed.
    QTest::newRow("CRLF: the replaced line ends in a line feed")
        << "[Peer]\r\nPersistentKeepalive = 5\r\nEndpoint = h:1\r\n"
        << "[Peer]\r\nPersistentKeepalive = 25\nEndpoint = h:1";
    // Text follows the CR directly, so the match has to stop before it and the CR survives.
    QTest::newRow("lone CR ends a line")
        << "[Peer]\rPersistentKeepalive = 5\rEndpoint = h:1"
        << "[Peer]\rPersistentKeepalive = 25\rEndpoint = h:1";
    QTest::newRow("line separator ends a line")
        << text(u"[Peer]\u2028PersistentKeepalive = 5\u2029A = 1")
        << text(u"[Peer]\u2028PersistentKeepalive = 25\u2029A = 1");

    // No keep-alive line that qualifies: one is inserted after the first peer header.
    QTest::newRow("trailing comment does not qualify")
        << "[Peer]\nPublicKey = p\nPersistentKeepalive = 10 # keep\n"
        << "[Peer]\nPersistentKeepalive = 25\nPublicKey = p\nPersistentKeepalive = 10 # keep";
    // The key must start its line. Two leading spaces are enough for the old line to stay, next to
    // the inserted one.
    QTest::newRow("indented line does not qualify")
        << "[Interface]\n[Peer]\n  PersistentKeepalive = 10"
        << "[Interface]\n[Peer]\nPersistentKeepalive = 25\n  PersistentKeepalive = 10";
    // U+0663 is a decimal digit in Unicode, so this row fails if the number is matched with
    // Unicode digit classes.
    QTest::newRow("non-ASCII digits do not qualify")
        << text(u"[Peer]\nPersistentKeepalive = \u0663")
        << text(u"[Peer]\nPersistentKeepalive = 25\nPersistentKeepalive = \u0663");
    // U+017F (long s) and U+212A (Kelvin sign) fold to s and k under Unicode case rules, so
    // ignoring case must not go beyond ASCII letters.
    QTest::newRow("letters that only fold to ASCII do not qualify")
        << text(u"[Peer]\nPer\u017FistentKeepalive = 5\nPersistent\u212Aeepalive = 5")
        << text(u"[Peer]\nPersistentKeepalive = 25\nPer\u017FistentKeepalive = 5\nPersistent\u212Aeepalive = 5");
    QTest::newRow("lower-case header rewritten")
        << "[Interface]\nA = 1\n[peer]\nPublicKey = p"
        << "[Interface]\nA = 1\n[Peer]\nPersistentKeepalive = 25\nPublicKey = p";
    QTest::newRow("only the first of two peers")
        << "[Peer]\nPublicKey = a\n\n[Peer]\nPublicKey = b"
        << "[Peer]\nPersistentKeepalive = 25\nPublicKey = a\n\n[Peer]\nPublicKey = b";
    QTest::newRow("header with trailing spaces and blank lines")
        << "[Peer]  \n\n\nPublicKey = p"
        << "[Peer]\nPersistentKeepalive = 25\nPublicKey = p";
    QTest::newRow("CRLF: the header line ends in a line feed")
        << "[Interface]\r\nA = 1\r\n[Peer]\r\nB = 2\r\n"
        << "[Interface]\r\nA = 1\r\n[Peer]\nPersistentKeepalive = 25\nB = 2";
    // The inserted line is joined on with a line feed whatever the text uses; the CR that followed
    // the header now follows the inserted line.
    QTest::newRow("lone CR after the header is kept")
        << "[Interface]\rA = 1\r[Peer]\rB = 2"
        << "[Interface]\rA = 1\r[Peer]\nPersistentKeepalive = 25\rB = 2";
    QTest::newRow("header as the last line")
        << "[Interface]\nA = 1\n[Peer]"
        << "[Interface]\nA = 1\n[Peer]\nPersistentKeepalive = 25";

    // No usable peer header: a peer section is appended to the trimmed text.
    QTest::newRow("no peer section")
        << "[Interface]\nAddress = 10.0.0.2/32"
        << "[Interface]\nAddress = 10.0.0.2/32\n\n[Peer]\nPersistentKeepalive = 25\n";
    QTest::newRow("surrounding white space trimmed")
        << text(u"\uFEFF \n[Interface]\nA = 1\n\n\u00A0\u2029")
        << "[Interface]\nA = 1\n\n[Peer]\nPersistentKeepalive = 25\n";
    // A comment behind the header disqualifies it, so the result has two `[Peer]` sections.
    QTest::newRow("header followed by a comment")
        << "[Peer] # first\nA = 1"
        << "[Peer] # first\nA = 1\n\n[Peer]\nPersistentKeepalive = 25\n";
    QTest::newRow("indented header")
        << "[Interface]\n  [Peer]\nA = 1"
        << "[Interface]\n  [Peer]\nA = 1\n\n[Peer]\nPersistentKeepalive = 25\n";
}

void WgConfigTest::keepalive()
{
    QFETCH(QString, input);
    QFETCH(QString, expected);
    QCOMPARE(ensurePersistentKeepalive(input), expected);
    // An amended text is stable: amending it again only drops the final line feed.
    if (expected.contains(QLatin1String("PersistentKeepalive = 25"))) {
        // Only the rows with an appended section end in a line feed. The second pass finds their
        // keep-alive line and takes the rewriting path, which trims the end: `= 25\n` becomes `=
        // 25`.
        const QString again = expected.endsWith(u'\n') ? expected.chopped(1) : expected;
        QCOMPARE(ensurePersistentKeepalive(expected), again);
    }
}

void WgConfigTest::endpoint_data()
{
    QTest::addColumn<QString>("config");
    QTest::addColumn<std::optional<QString>>("expected");

    // Qt Test checks each value's type against its column, so a missing result has to be an empty
    // std::optional<QString>, not std::nullopt.
    const std::optional<QString> none;
    QTest::newRow("usual") << "[Peer]\nPublicKey = p\nEndpoint = 203.0.113.5:51820\n"
                           << std::optional<QString>("203.0.113.5:51820");
    QTest::newRow("no spaces") << "Endpoint=host.example:443" << std::optional<QString>("host.example:443");
    QTest::newRow("IPv6") << "Endpoint = [2001:db8::1]:51820" << std::optional<QString>("[2001:db8::1]:51820");
    QTest::newRow("only the first word") << "Endpoint = h:1 # comment" << std::optional<QString>("h:1");
    QTest::newRow("CRLF") << "Endpoint = h:1\r\nA = 1" << std::optional<QString>("h:1");
    QTest::newRow("lone CR") << "Endpoint = h:1\rA = 1" << std::optional<QString>("h:1");
    QTest::newRow("script white space ends the value")
        << text(u"Endpoint\u00A0=\u3000h:1\u2028A") << std::optional<QString>("h:1");
    // White space after `=` may include line breaks, so the search for a value runs on into the
    // next line.
    QTest::newRow("empty value takes the next line's first word")
        << "Endpoint =\r\n  next:2 more" << std::optional<QString>("next:2");
    // The key is found anywhere in the text, whatever stands before it.
    QTest::newRow("inside a longer key") << "PublicEndpoint = a:1" << std::optional<QString>("a:1");
    QTest::newRow("on a comment line, first wins")
        << "# Endpoint = c:1\nEndpoint = d:2" << std::optional<QString>("c:1");
    // The X between key and `=` spoils the first occurrence, and the search goes on from there.
    QTest::newRow("a failed occurrence does not hide a later one")
        << "EndpointX = a\nEndpoint = b:2" << std::optional<QString>("b:2");
    // Unlike the keep-alive key, this one is case-sensitive.
    QTest::newRow("lower-case key") << "endpoint = h:1" << none;
    QTest::newRow("no key") << "[Peer]\nPublicKey = p" << none;
    QTest::newRow("nothing after =") << "Endpoint = \n" << none;
    QTest::newRow("no =") << "Endpoint h:1" << none;
    QTest::newRow("empty") << QString() << none;
}

void WgConfigTest::endpoint()
{
    QFETCH(QString, config);
    QFETCH(std::optional<QString>, expected);
    const std::optional<QString> actual = extractEndpoint(config);
    // QCOMPARE leaves the function on a mismatch, so past this line both optionals are set or both
    // are empty, and `*actual` below is valid.
    QCOMPARE(actual.has_value(), expected.has_value());
    if (expected)
        QCOMPARE(*actual, *expected);
}

// Runs on a QCoreApplication, so no display is needed. The moc include below is required because a
// class with Q_OBJECT is defined in a .cpp file.
QTEST_GUILESS_MAIN(WgConfigTest)
#include "test_wg_config.moc"
