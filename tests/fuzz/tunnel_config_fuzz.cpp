// The helper's configuration parser takes text from any member of the allowed group, as
// root. Whatever it accepts must render to a file that it accepts again, unchanged, and that
// holds nothing but keys, addresses, names and numbers: what wg-quick (a shell script) reads
// is built from validated values only. A refusal is a ConfigError, never another failure.
#include "tunnel_config.h"

#include <QRegularExpression>

#include <cstdint>
#include <cstdlib>
#include <cstdio>

using namespace vant::tunneld;

namespace {

[[noreturn]] void fail(const char* what, const QString& text)
{
    std::fprintf(stderr, "%s\n--- text\n%s\n", what, qPrintable(text));
    std::abort();
}

bool same(const TunnelConfig& a, const TunnelConfig& b)
{
    if (a.privateKey != b.privateKey || a.addresses != b.addresses || a.mtu != b.mtu || a.listenPort != b.listenPort
        || a.peers.size() != b.peers.size())
        return false;
    for (qsizetype i = 0; i < a.peers.size(); ++i) {
        const PeerConfig& p = a.peers[i];
        const PeerConfig& q = b.peers[i];
        if (p.publicKey != q.publicKey || p.presharedKey != q.presharedKey || p.allowedIps != q.allowedIps
            || p.endpoint != q.endpoint || p.persistentKeepalive != q.persistentKeepalive)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    TunnelConfig config;
    try {
        config = parseTunnelConfig(text);
    } catch (const ConfigError&) {
        return 0;
    }
    const QString rendered = renderWgQuickConfig(config);
    for (const char* hook : {"PreUp", "PostUp", "PreDown", "PostDown", "SaveConfig", "DNS"}) {
        if (rendered.contains(QLatin1String(hook), Qt::CaseInsensitive))
            fail("the rendered file carries a key that wg-quick would act on", rendered);
    }
    static const QRegularExpression safe(QStringLiteral(R"(^[A-Za-z0-9+/=.:,%_\[\] \n-]*$)"));
    if (!safe.match(rendered).hasMatch())
        fail("the rendered file carries a character outside keys, addresses, names and numbers", rendered);
    TunnelConfig again;
    try {
        again = parseTunnelConfig(rendered);
    } catch (const ConfigError& e) {
        fail(qPrintable(QStringLiteral("the rendered file is refused: ") + e.code), rendered);
    }
    if (!same(config, again))
        fail("the rendered file reads back differently", rendered);
    return 0;
}
