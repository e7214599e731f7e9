#include "utils/wg_config.h"

#include <QLatin1StringView>

namespace vant {

namespace {

// The text is read in UTF-16 code units, as an ECMAScript pattern without the unicode
// flag reads it; every character that matters here lies in the Basic Multilingual Plane.

bool isLineTerminator(QChar c)
{
    const char16_t u = c.unicode();
    return u == u'\n' || u == u'\r' || u == 0x2028 || u == 0x2029;
}

// ECMAScript WhiteSpace: TAB, VT, FF, SP, NBSP, ZWNBSP and the space separators (Zs).
bool isWhiteSpace(QChar c)
{
    const char16_t u = c.unicode();
    switch (u) {
    case 0x0009: case 0x000B: case 0x000C: case 0x0020: case 0x00A0: case 0xFEFF:
    case 0x1680: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return u >= 0x2000 && u <= 0x200A;
    }
}

// `\s`, also the set that String.prototype.trim removes.
bool isSpace(QChar c) { return isWhiteSpace(c) || isLineTerminator(c); }

bool isAsciiDigit(QChar c) { return c.unicode() >= u'0' && c.unicode() <= u'9'; }

char16_t asciiLower(char16_t u) { return (u >= u'A' && u <= u'Z') ? char16_t(u + 32) : u; }

qsizetype skipSpaces(const QString& text, qsizetype pos)
{
    while (pos < text.size() && isSpace(text[pos]))
        ++pos;
    return pos;
}

// Whether `literal` stands at `pos`. Case-insensitive matching of a pattern without the
// unicode flag folds only ASCII letters onto each other: no other character upper-cases
// to an ASCII letter under its canonicalisation.
bool literalAt(const QString& text, qsizetype pos, QLatin1StringView literal, bool ignoreCase)
{
    if (pos + literal.size() > text.size())
        return false;
    for (qsizetype i = 0; i < literal.size(); ++i) {
        const char16_t want = char16_t(literal[i].unicode());
        const char16_t have = text[pos + i].unicode();
        if (ignoreCase ? asciiLower(have) != asciiLower(want) : have != want)
            return false;
    }
    return true;
}

// Multi-line `^`: at the start of the text or after a line terminator.
bool atLineStart(const QString& text, qsizetype pos)
{
    return pos == 0 || isLineTerminator(text[pos - 1]);
}

// A greedy `\s*$` from `pos`: the end of the longest white-space run after which the text
// ends or a line terminator follows, or -1 when there is none.
qsizetype spacesToLineEnd(const QString& text, qsizetype pos)
{
    const qsizetype runEnd = skipSpaces(text, pos);
    if (runEnd == text.size())
        return runEnd;
    for (qsizetype end = runEnd - 1; end >= pos; --end) {
        if (isLineTerminator(text[end]))
            return end;
    }
    return -1;
}

// `^PersistentKeepalive\s*=\s*\d+\s*$` (multi-line, case-insensitive) at `pos`:
// the end of the match, or -1.
qsizetype keepaliveLineAt(const QString& text, qsizetype pos)
{
    static constexpr QLatin1StringView key("PersistentKeepalive");
    if (!atLineStart(text, pos) || !literalAt(text, pos, key, true))
        return -1;
    qsizetype at = skipSpaces(text, pos + key.size());
    if (at == text.size() || text[at] != u'=')
        return -1;
    at = skipSpaces(text, at + 1);
    const qsizetype digitsStart = at;
    while (at < text.size() && isAsciiDigit(text[at]))
        ++at;
    if (at == digitsStart)
        return -1;
    // Giving back digits cannot help: `$` never stands before a digit.
    return spacesToLineEnd(text, at);
}

// `^\[Peer\]\s*$` (multi-line, case-insensitive) at `pos`: the end of the match, or -1.
qsizetype peerHeaderAt(const QString& text, qsizetype pos)
{
    static constexpr QLatin1StringView header("[Peer]");
    if (!atLineStart(text, pos) || !literalAt(text, pos, header, true))
        return -1;
    return spacesToLineEnd(text, pos + header.size());
}

QString trimmed(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isSpace(text[begin]))
        ++begin;
    while (end > begin && isSpace(text[end - 1]))
        --end;
    return text.sliced(begin, end - begin);
}

constexpr QLatin1StringView keepaliveLine("PersistentKeepalive = 25");

}  // namespace

QString ensurePersistentKeepalive(const QString& config)
{
    const QString text = trimmed(config);
    if (text.isEmpty())
        return config;

    // Every keep-alive line is rewritten. Matches cannot overlap: each one ends at a line
    // terminator or at the end of the text, and the next one starts on a later line.
    QString result;
    bool replaced = false;
    qsizetype copied = 0;
    for (qsizetype pos = 0; pos < text.size();) {
        const qsizetype end = keepaliveLineAt(text, pos);
        if (end < 0) {
            ++pos;
            continue;
        }
        result += QStringView(text).sliced(copied, pos - copied);
        result += keepaliveLine;
        copied = pos = end;
        replaced = true;
    }
    if (replaced) {
        result += QStringView(text).sliced(copied);
        return result;
    }

    for (qsizetype pos = 0; pos < text.size(); ++pos) {
        const qsizetype end = peerHeaderAt(text, pos);
        if (end >= 0)
            return text.first(pos) + QLatin1StringView("[Peer]\n") + keepaliveLine + text.sliced(end);
    }

    return text + QLatin1StringView("\n\n[Peer]\n") + keepaliveLine + u'\n';
}

std::optional<QString> extractEndpoint(const QString& config)
{
    // `Endpoint\s*=\s*([^\s\r\n]+)`: the white space before and after "=" may span lines.
    static constexpr QLatin1StringView key("Endpoint");
    for (qsizetype pos = config.indexOf(key); pos >= 0; pos = config.indexOf(key, pos + 1)) {
        qsizetype at = skipSpaces(config, pos + key.size());
        if (at == config.size() || config[at] != u'=')
            continue;
        at = skipSpaces(config, at + 1);
        const qsizetype valueStart = at;
        while (at < config.size() && !isSpace(config[at]))
            ++at;
        if (at > valueStart)
            return config.sliced(valueStart, at - valueStart);
    }
    return std::nullopt;
}

}  // namespace vant
