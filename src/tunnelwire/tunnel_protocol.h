#pragma once

// Wire format between the client and the tunnel helper (vant-tunneld): one compact JSON
// object per line over a local socket. See docs/tunnel-protocol.md. Depends on QtCore only,
// so that the helper compiles the same code.

#include <QByteArray>
#include <QObject>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QVariant>

#include <chrono>
#include <optional>

namespace vant::tunnelwire {

Q_NAMESPACE

inline constexpr int protocolVersion = 1;

// Where the helper listens unless told otherwise (a Unix socket path; the name of a local
// server where the platform has no socket paths).
inline constexpr auto defaultSocketPath = "/run/vant/tunneld.sock";
// The group whose members may control the tunnel.
inline constexpr auto defaultGroupName = "vant";

// The tunnel's stages, in the plug-in's order. Each has one word on the wire ("stage" replies
// and events): see stageCode.
enum class VpnStage {
    connected,
    connecting,
    disconnecting,
    disconnected,
    waitingConnection,
    authenticating,
    reconnect,
    noConnection,
    preparing,
    denied,
    exiting,
};
Q_ENUM_NS(VpnStage)

// The wire word of a stage ("wait_connection" for waitingConnection, ...).
QString stageCode(VpnStage stage);
// The stage a wire word names; none for an unknown word.
std::optional<VpnStage> stageWithCode(QStringView code);
// A line longer than this is refused: every reply and event, and any request of a peer that
// may not control the tunnel.
inline constexpr qsizetype maxLineBytes = 64 * 1024;
// A request of a peer that may control the tunnel: a start with the largest configuration the
// helper takes (512 Ki characters of ASCII, a few escaped) fits with room to spare.
inline constexpr qsizetype maxRequestLineBytes = 2 * 1024 * 1024;

// The helper ends each of its operations within `helperOperationLimit`; the client waits
// `helperCallLimit` for a reply, longer, so that a slow start is never given up while the
// tunnel still comes up.
inline constexpr std::chrono::seconds helperOperationLimit{20};
inline constexpr std::chrono::seconds helperCallLimit{30};
static_assert(helperCallLimit > helperOperationLimit);

// Error codes of replies.
inline constexpr auto badRequest = "bad_request";
inline constexpr auto unsupportedVersion = "unsupported_version";
inline constexpr auto unknownMethod = "unknown_method";
inline constexpr auto invalidArguments = "invalid_arguments";
inline constexpr auto notInitialized = "not_initialized";
inline constexpr auto invalidConfig = "invalid_config";
inline constexpr auto hooksRefused = "hooks_refused";
inline constexpr auto unauthorized = "unauthorized";
inline constexpr auto tunnelFailed = "tunnel_failed";
inline constexpr auto busy = "busy";
inline constexpr auto interfaceNotAllowed = "interface_not_allowed";
inline constexpr auto interfaceInUse = "interface_in_use";
// Client-side only: the helper cannot be reached or did not answer.
inline constexpr auto serviceUnavailable = "service_unavailable";
inline constexpr auto timeout = "timeout";

// Texts of the client's own platform errors (shown to the user).
QString serviceNotRunningText();
QString serviceNotAnsweringText();
// The answer to a user who may not use the helper: how to get access.
QString accessDeniedText(const QString& groupName = QLatin1String(defaultGroupName));

struct WireError {
    QString code;
    QString message;
};

struct Request {
    QJsonValue id;  // a number; null when the line carried none
    QString method;
    QJsonValue args;
};

// A message from the helper: either a reply (id set) or an event.
struct Incoming {
    bool isEvent = false;
    QJsonValue id;
    QString event;
    QJsonValue value;                // event value or reply result
    std::optional<WireError> error;  // reply error
};

QByteArray encodeRequest(qint64 id, const QString& method, const QJsonValue& args);
QByteArray encodeResult(const QJsonValue& id, const QJsonValue& result);
QByteArray encodeError(const QJsonValue& id, const WireError& error);
QByteArray encodeEvent(const QString& event, const QJsonValue& value);

// Parses a request line; on failure `error` is set and `id` holds what could be read of it.
struct ParsedRequest {
    Request request;
    std::optional<WireError> error;
};
ParsedRequest parseRequest(const QByteArray& line);

// Parses a helper message; none when the line is not a well-formed message.
std::optional<Incoming> parseIncoming(const QByteArray& line);

// Channel values (texts, maps with text keys, null) to and from JSON.
QJsonValue toJson(const QVariant& value);
QVariant fromJson(const QJsonValue& value);

// Splits a byte stream into lines, refusing lines over the limit (maxLineBytes unless set).
// Each byte is looked at once for a line feed, however the line arrives.
class LineSplitter {
public:
    explicit LineSplitter(qsizetype limit = maxLineBytes) : _limit(limit) {}
    // Applies to what comes from now on.
    void setLimit(qsizetype limit) { _limit = limit; }
    qsizetype limit() const { return _limit; }
    void append(const QByteArray& bytes);
    // The next complete line without its line feed (a trailing CR is dropped), or none.
    std::optional<QByteArray> next();
    // True once a line grew beyond the limit; the stream cannot be trusted any more.
    bool overflowed() const { return _overflow; }
    // True while bytes of an unfinished line wait for their line feed.
    bool hasPartialLine() const { return !_buffer.isEmpty(); }

private:
    // Whether the line at the buffer's start, ending at `newline` (-1: not yet), is too long.
    bool _tooLong(qsizetype newline) const;

    QByteArray _buffer;
    qsizetype _scanned = 0;  // bytes of the buffer known to hold no line feed
    qsizetype _limit;
    bool _overflow = false;
};

}  // namespace vant::tunnelwire
