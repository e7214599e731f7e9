// The client's rules for the configuration text from the backend: the keep-alive line is
// forced to 25 s and the endpoint is read out. A text that the rule changes comes out with
// the line, and the rule settles: after two passes a third changes nothing. (Two, not one:
// an appended peer section ends in a line feed that the next pass trims.)
#include "utils/wg_config.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void fail(const char* what, const QString& text)
{
    std::fprintf(stderr, "%s\n--- text\n%s\n", what, qPrintable(text));
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const QString once = vant::ensurePersistentKeepalive(text);
    if (once != text && !once.contains(QLatin1String("PersistentKeepalive = 25")))
        fail("no keep-alive line in the amended text", once);
    const QString twice = vant::ensurePersistentKeepalive(once);
    if (vant::ensurePersistentKeepalive(twice) != twice)
        fail("the keep-alive rule does not settle", twice);

    if (const auto endpoint = vant::extractEndpoint(text)) {
        if (endpoint->isEmpty() || !text.contains(*endpoint))
            fail("the endpoint is not a piece of the text", text);
    }
    return 0;
}
