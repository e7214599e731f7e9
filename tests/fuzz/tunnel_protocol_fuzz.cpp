// The wire format between the client and the helper: every line either side reads comes
// from the other end of a local socket. Parsing never fails other than by its error value,
// and what parses re-encodes to a line that parses to the same thing.
#include "tunnelwire/tunnel_protocol.h"

#include <QJsonDocument>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace vant::tunnelwire;

namespace {

[[noreturn]] void fail(const char* what, const QByteArray& line)
{
    std::fprintf(stderr, "%s\n--- line\n%s\n", what, line.constData());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray line(reinterpret_cast<const char*>(data), qsizetype(size));

    const ParsedRequest parsed = parseRequest(line);
    if (!parsed.error) {
        if (parsed.request.method.isEmpty())
            fail("a request without a method was accepted", line);
        // A well-formed request with an integer id survives the round trip.
        if (parsed.request.id.isDouble()) {
            const double id = parsed.request.id.toDouble();
            if (id >= 0 && id < 9007199254740992.0 && id == double(qint64(id))) {
                const QByteArray again = encodeRequest(qint64(id), parsed.request.method, parsed.request.args);
                const ParsedRequest reparsed = parseRequest(again.trimmed());
                if (reparsed.error || reparsed.request.method != parsed.request.method
                    || reparsed.request.args != parsed.request.args || reparsed.request.id != parsed.request.id)
                    fail("a request does not read back the same", again);
            }
        }
    } else {
        // The error reply to a bad line must itself be one line of valid JSON.
        const QByteArray reply = encodeError(parsed.request.id, *parsed.error);
        if (reply.count('\n') != 1 || !reply.endsWith('\n') || QJsonDocument::fromJson(reply).isNull())
            fail("the error reply is not one JSON line", reply);
    }

    if (const auto incoming = parseIncoming(line)) {
        const QByteArray again = incoming->isEvent
            ? encodeEvent(incoming->event, incoming->value)
            : incoming->error ? encodeError(incoming->id, *incoming->error) : encodeResult(incoming->id, incoming->value);
        const auto reparsed = parseIncoming(again.trimmed());
        if (!reparsed || reparsed->isEvent != incoming->isEvent || reparsed->event != incoming->event
            || reparsed->value != incoming->value || reparsed->id != incoming->id
            || reparsed->error.has_value() != incoming->error.has_value())
            fail("a message does not read back the same", again);
    }
    return 0;
}
