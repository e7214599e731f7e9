// The client's decoding of a backend answer: the "Content-Type" header picks the character
// set, the bytes become text, the text JSON, and a JSON object the records. The input's first
// line is the header value, the rest the body. Every refusal must be the client's own
// decoding failure (a vant::Error), never another exception or a crash.
#include "core/api/json_codec.h"
#include "models/auth_response.h"
#include "models/subscription.h"
#include "utils/error.h"

#include <QCborMap>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    const qsizetype newline = input.indexOf('\n');
    const QByteArray contentType = newline < 0 ? QByteArray() : input.left(newline);
    const QByteArray body = newline < 0 ? input : input.mid(newline + 1);
    try {
        const QString text = vant::json::decodeText(body, vant::json::charsetOf(contentType));
        const QCborValue value = vant::json::parse(text);
        (void)vant::json::textForm(value);
        if (value.isMap()) {
            const QCborMap map = value.toMap();
            try {
                (void)vant::SubscriptionInfo::fromCbor(map);
            } catch (const vant::Error&) {
            }
            (void)vant::AuthResponse::fromCbor(map);
        }
    } catch (const vant::Error&) {
        // The client's own failure: what the answer deserves.
    } catch (const std::exception& e) {
        std::fprintf(stderr, "a failure other than the client's own: %s\n", e.what());
        std::abort();
    }
    return 0;
}
