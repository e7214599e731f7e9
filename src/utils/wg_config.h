#pragma once

#include <QString>

#include <optional>

namespace vant {

// Rules for the WireGuard configuration text handed to the tunnel. Both read the text
// the way an ECMAScript regular expression with the multi-line flag would: lines end at
// LF, CR, U+2028 or U+2029, and white space is ECMAScript's (line terminators included).

// Forces the peer's keep-alive interval to 25 seconds:
//  - an empty or white-space-only text is returned unchanged;
//  - otherwise the text is trimmed, and every line "PersistentKeepalive = <digits>"
//    (any letter case and spacing) becomes "PersistentKeepalive = 25";
//  - failing that, the line is inserted after the first "[Peer]" header;
//  - failing that, a "[Peer]" section holding only that line is appended.
QString ensurePersistentKeepalive(const QString& config);

// The peer's endpoint: the first run of non-white-space characters after the first
// "Endpoint" (case-sensitive, anywhere in the text) followed by optional white space
// (line ends included), "=" and optional white space. None when there is no such run.
std::optional<QString> extractEndpoint(const QString& config);

}  // namespace vant
