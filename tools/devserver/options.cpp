/*
 * Turns the command line into a checked Options value or into one error text. parseOptions()
 * declares the options with their defaults, parses, and then checks the values in a fixed order,
 * stopping at the first problem, so a caller never receives a half-checked result. AddressPool and
 * the small validators decide what counts as well formed. Help leaves by the same path as an error
 * and is told apart by a flag.
 */
#include "options.h"

#include <QCommandLineParser>
#include <QDir>
#include <QRegularExpression>
#include <QStandardPaths>

namespace vant::devserver {

std::optional<AddressPool> AddressPool::parse(const QString& text)
{
    const auto [address, prefix] = QHostAddress::parseSubnet(text.trimmed());
    if (address.protocol() != QAbstractSocket::IPv4Protocol || prefix < 8 || prefix > 30)
        return std::nullopt;
    AddressPool pool;
    pool.prefix = prefix;
    // The prefix check above keeps the shift between 2 and 24; a shift by 32, as /0 would need, is
    // undefined in C++. For /24 the shift is 8 and the mask 0xFFFFFF00.
    const quint32 mask = ~quint32(0) << (32 - prefix);
    pool.network = address.toIPv4Address() & mask;
    return pool;
}

QString AddressPool::text() const
{
    return QHostAddress(network).toString() + u'/' + QString::number(prefix);
}

namespace {

// Checks the shape only and does not look the host up. An IPv6 address must stand in brackets,
// because the plain host form allows no colon: [::1]:51820 passes, ::1:51820 does not.
bool validEndpoint(const QString& text)
{
    // host:port or [v6]:port
    static const QRegularExpression re(QStringLiteral(R"(^(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9.-]+):(\d{1,5})$)"));
    const auto m = re.match(text);
    // At most five digits reach toInt(), so it cannot overflow; 0 and values such as 65536 are
    // turned down here.
    return m.hasMatch() && m.captured(2).toInt() > 0 && m.captured(2).toInt() <= 65535;
}

// Decoding stops at a stray character instead of skipping it, and the length is checked after
// decoding, so text of the right length with bad characters fails too.
bool validKey(const QString& text)
{
    const auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    return decoded && decoded.decoded.size() == 32;
}

// Needs at least one character, so the empty default fails; the caller therefore asks only when
// the option was given.
bool validName(const QString& text)
{
    static const QRegularExpression re(QStringLiteral(R"(^[A-Za-z0-9_=+.-]{1,15}$)"));
    return re.match(text).hasMatch();
}

}  // namespace

// Returns nullopt with the reason in `error`, or with the help text there and `helpShown` set to
// true. Both pointers may be null. The first argument is taken as the program name, as
// QCoreApplication::arguments() supplies it.
std::optional<Options> parseOptions(const QStringList& arguments, QString* error, bool* helpShown)
{
    QCommandLineParser p;
    p.setApplicationDescription(QStringLiteral("VANT development backend: HTTPS JSON API on a local SQLite database."));
    const QCommandLineOption help = p.addHelpOption();
    const QCommandLineOption dataDir(QStringLiteral("data-dir"),
        QStringLiteral("Data directory (database, TLS material). Default: the user's data location."),
        QStringLiteral("dir"));
    // Defaults are given to the parser as text, so they pass through the same conversions and
    // checks below as typed values.
    const QCommandLineOption listen(QStringLiteral("listen"), QStringLiteral("Listen address (default 127.0.0.1)."),
        QStringLiteral("address"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("Listen port, 0 for any free port (default 8443)."),
        QStringLiteral("port"), QStringLiteral("8443"));
    const QCommandLineOption noTest(QStringLiteral("no-test-payments"),
        QStringLiteral("Turn test-mode payments off: payments stay pending and the price is --price."));
    const QCommandLineOption price(QStringLiteral("price"), QStringLiteral("Monthly price outside test mode (default 299)."),
        QStringLiteral("amount"), QStringLiteral("299"));
    const QCommandLineOption ttl(QStringLiteral("token-ttl"), QStringLiteral("Access token lifetime in seconds (default 86400)."),
        QStringLiteral("seconds"), QStringLiteral("86400"));
    const QCommandLineOption pool(QStringLiteral("pool"),
        QStringLiteral("Tunnel address pool, IPv4 /8 to /30 (default 10.77.0.0/24); the first host is the server's."),
        QStringLiteral("cidr"), QStringLiteral("10.77.0.0/24"));
    const QCommandLineOption wgIf(QStringLiteral("wg-interface"),
        QStringLiteral("Server WireGuard interface: provisioned peers are added to it."), QStringLiteral("name"));
    const QCommandLineOption wgKey(QStringLiteral("wg-public-key"),
        QStringLiteral("Server public key for configurations (default: read from --wg-interface, else generated)."),
        QStringLiteral("key"));
    const QCommandLineOption wgEndpoint(QStringLiteral("wg-endpoint"),
        QStringLiteral("Endpoint in configurations (default 127.0.0.1:51820)."), QStringLiteral("host:port"),
        QStringLiteral("127.0.0.1:51820"));
    const QCommandLineOption wgDns(QStringLiteral("wg-dns"), QStringLiteral("DNS line in configurations (default none)."),
        QStringLiteral("servers"));
    const QCommandLineOption wgAllowed(QStringLiteral("wg-allowed-ips"),
        QStringLiteral("AllowedIPs in configurations (default: the pool)."), QStringLiteral("cidrs"));
    const QCommandLineOption wgTool(QStringLiteral("wg-tool"), QStringLiteral("The wg program (default wg)."),
        QStringLiteral("path"), QStringLiteral("wg"));
    const QCommandLineOption fastHash(QStringLiteral("fast-password-hashing"),
        QStringLiteral("Use the lowest Argon2id cost (tests only)."));
    const QCommandLineOption initOnly(QStringLiteral("init-only"),
        QStringLiteral("Create the data directory, database, CA and server certificate, then exit."));
    const QCommandLineOption handshakeTimeout(QStringLiteral("handshake-timeout"),
        QStringLiteral("Seconds a TLS handshake may take (default 10)."), QStringLiteral("seconds"), QStringLiteral("10"));
    const QCommandLineOption idleTimeout(QStringLiteral("idle-timeout"),
        QStringLiteral("Seconds a connection may go without an answer: idle, or sending its request (default 30)."),
        QStringLiteral("seconds"), QStringLiteral("30"));
    const QCommandLineOption maxConnections(QStringLiteral("max-connections"),
        QStringLiteral("Open connections at most, handshakes included (default 256)."), QStringLiteral("count"),
        QStringLiteral("256"));
    // An option missing from this list is unknown to the parser: it would be refused on the
    // command line and its value would read as empty.
    p.addOptions({dataDir, listen, port, noTest, price, ttl, pool, wgIf, wgKey, wgEndpoint, wgDns, wgAllowed, wgTool,
                  fastHash, initOnly, handshakeTimeout, idleTimeout, maxConnections});

    auto fail = [error](const QString& text) -> std::optional<Options> {
        if (error)
            *error = text;
        return std::nullopt;
    };
    if (helpShown)
        *helpShown = false;
    // parse() only reports a problem, whereas process() would print it and end the program itself,
    // leaving main() no say in the exit code.
    if (!p.parse(arguments))
        return fail(p.errorText());
    // Reached only when parsing succeeded, so --help next to an unknown option gives the error and
    // not the help.
    if (p.isSet(help)) {
        if (helpShown)
            *helpShown = true;
        return fail(p.helpText());
    }
    if (!p.positionalArguments().isEmpty())
        return fail(QStringLiteral("unexpected argument: ") + p.positionalArguments().constFirst());

    Options o;
    o.dataDir = p.isSet(dataDir)
        ? p.value(dataDir)
        : QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/vant-devserver");
    // The default always ends in a directory name, so only an explicit empty value fails. This
    // must come before the next step, because QDir turns an empty path into the current directory.
    if (o.dataDir.isEmpty())
        return fail(QStringLiteral("--data-dir must not be empty"));
    o.dataDir = QDir(o.dataDir).absolutePath();

    if (!o.listenAddress.setAddress(p.value(listen)))
        return fail(QStringLiteral("--listen: not an IP address: ") + p.value(listen));
    bool ok = false;
    const uint portValue = p.value(port).toUInt(&ok);
    // Checked before narrowing to 16 bits: 65536 would otherwise wrap to 0, which means any free
    // port. Negative text already fails in toUInt().
    if (!ok || portValue > 65535)
        return fail(QStringLiteral("--port: expected 0 to 65535"));
    o.port = quint16(portValue);

    o.testPayments = !p.isSet(noTest);
    // 299, 299.5 and 299.00 match; "299." and ".5" do not. The price stays text, so no rounding
    // comes in.
    static const QRegularExpression amount(QStringLiteral(R"(^\d{1,9}(\.\d{1,2})?$)"));
    if (!amount.match(p.value(price)).hasMatch())
        return fail(QStringLiteral("--price: expected an amount such as 299 or 299.00"));
    o.price = p.value(price);

    o.tokenLifetimeSeconds = p.value(ttl).toLongLong(&ok);
    // The upper end is 366 days: 366 * 24 * 3600 = 31622400, the number in the message.
    if (!ok || o.tokenLifetimeSeconds < 1 || o.tokenLifetimeSeconds > 366LL * 24 * 3600)
        return fail(QStringLiteral("--token-ttl: expected 1 to 31622400 seconds"));

    const auto parsedPool = AddressPool::parse(p.value(pool));
    if (!parsedPool)
        return fail(QStringLiteral("--pool: expected an IPv4 network from /8 to /30, such as 10.77.0.0/24"));
    o.pool = *parsedPool;

    auto& wg = o.wireGuard;
    wg.interfaceName = p.value(wgIf);
    // Without the option the name stays empty and is not checked; an explicit empty name is
    // refused.
    if (p.isSet(wgIf) && !validName(wg.interfaceName))
        return fail(QStringLiteral("--wg-interface: not an interface name"));
    wg.publicKey = p.value(wgKey);
    if (p.isSet(wgKey) && !validKey(wg.publicKey))
        return fail(QStringLiteral("--wg-public-key: expected base64 of 32 bytes"));
    wg.endpoint = p.value(wgEndpoint);
    if (!validEndpoint(wg.endpoint))
        return fail(QStringLiteral("--wg-endpoint: expected host:port"));
    wg.dns = p.value(wgDns);
    wg.allowedIps = p.isSet(wgAllowed) ? p.value(wgAllowed) : o.pool.text();
    static const QRegularExpression lineSafe(QStringLiteral(R"(^[0-9A-Za-z.:/, \[\]-]+$)"));
    // The pattern needs at least one character, so the DNS text is checked only when given, as its
    // default is empty. The allowed addresses have a value even by default and are checked in
    // either case.
    if ((p.isSet(wgDns) && !lineSafe.match(wg.dns).hasMatch()) || !lineSafe.match(wg.allowedIps).hasMatch())
        return fail(QStringLiteral("--wg-dns / --wg-allowed-ips: only addresses, separated by commas"));
    wg.tool = p.value(wgTool);
    if (wg.tool.isEmpty())
        return fail(QStringLiteral("--wg-tool must not be empty"));

    // Reads a whole number with both ends included, so for 1 to 300 the values 1 and 300 pass
    // while 0 and 301 do not. Text that is no number or does not fit an int gives nullopt as well.
    const auto bounded = [&p](const QCommandLineOption& option, int low, int high) -> std::optional<int> {
        bool isNumber = false;
        const int value = p.value(option).toInt(&isNumber);
        if (!isNumber || value < low || value > high)
            return std::nullopt;
        return value;
    };
    const auto handshake = bounded(handshakeTimeout, 1, 300);
    const auto idle = bounded(idleTimeout, 1, 3600);
    const auto cap = bounded(maxConnections, 1, 10000);
    if (!handshake || !idle)
        return fail(QStringLiteral("--handshake-timeout / --idle-timeout: expected 1 to 300 / 3600 seconds"));
    if (!cap)
        return fail(QStringLiteral("--max-connections: expected 1 to 10000"));
    o.handshakeTimeoutSeconds = *handshake;
    o.idleTimeoutSeconds = *idle;
    o.maxConnections = *cap;

    o.hashCost = p.isSet(fastHash) ? HashCost::Minimal : HashCost::Interactive;
    // Read after the checks, so a bad value in another option still fails a run that would only
    // create files.
    o.initOnly = p.isSet(initOnly);
    return o;
}

}  // namespace vant::devserver
