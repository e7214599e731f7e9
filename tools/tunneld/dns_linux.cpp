/*
 * Points the machine's resolver at a tunnel's DNS servers and later takes them away. apply() picks
 * the manager, writes a record file, makes the setting and then reads the resolver's state back;
 * if the servers are not in effect it calls remove() and throws. remove() works from the record
 * alone, so it needs nothing remembered in the object, and deletes the record at the end. The
 * helpers around them convert addresses to and from systemd-resolved's D-Bus form and compare
 * server lists as addresses, not as spellings.
 */
#include "dns_linux.h"

#include "link_monitor_linux.h"
#include "process_runner.h"
#include "tunnel_backend.h"

#include <QCoro/QCoroDBusPendingCall>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QStandardPaths>

#include <sys/socket.h>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace vant::tunneld {

// The order and types of the fields set the D-Bus signature, so a changed field here no longer
// matches what systemd-resolved accepts. The reading operator below must take them in the same
// order.
QDBusArgument& operator<<(QDBusArgument& argument, const ResolvedAddress& value)
{
    argument.beginStructure();
    argument << value.family << value.address;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, ResolvedAddress& value)
{
    argument.beginStructure();
    argument >> value.family >> value.address;
    argument.endStructure();
    return argument;
}

// As with addresses, name and flag must go out in this order, as a string and a boolean.
QDBusArgument& operator<<(QDBusArgument& argument, const ResolvedDomain& value)
{
    argument.beginStructure();
    argument << value.name << value.routingOnly;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, ResolvedDomain& value)
{
    argument.beginStructure();
    argument >> value.name >> value.routingOnly;
    argument.endStructure();
    return argument;
}

// The lists are registered as well as their elements because apply() sends them inside a QVariant,
// and QtDBus can marshal a custom type there only once it is registered.
void registerResolvedTypes()
{
    qDBusRegisterMetaType<ResolvedAddress>();
    qDBusRegisterMetaType<QList<ResolvedAddress>>();
    qDBusRegisterMetaType<ResolvedDomain>();
    qDBusRegisterMetaType<QList<ResolvedDomain>>();
}

std::optional<ResolvedAddress> resolvedAddress(const QString& text)
{
    const QHostAddress address(text);
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        const quint32 value = address.toIPv4Address();
        QByteArray bytes(4, '\0');
        for (int i = 0; i < 4; ++i)
            bytes[i] = char((value >> (24 - 8 * i)) & 0xff);
        return ResolvedAddress{AF_INET, bytes};
    }
    // Qt already holds an IPv6 address as 16 bytes in network order, so they are copied as they
    // are. A zone such as "%eth0" has no place in these bytes and is lost.
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        const auto value = address.toIPv6Address();
        return ResolvedAddress{AF_INET6, QByteArray(reinterpret_cast<const char*>(value.c), 16)};
    }
    return std::nullopt;
}

QString resolvedAddressText(const ResolvedAddress& address)
{
    // Family and length must agree before the bytes are read; any other combination gives an empty
    // string.
    if (address.family == AF_INET && address.address.size() == 4) {
        quint32 value = 0;
        // Reverses the split in resolvedAddress(). The quint8 cast matters for bytes of 128 and
        // above: where char is signed, 192 would otherwise widen to a negative number and
        // overwrite the bits already gathered.
        for (int i = 0; i < 4; ++i)
            value = (value << 8) | quint8(address.address[i]);
        return QHostAddress(value).toString();
    }
    if (address.family == AF_INET6 && address.address.size() == 16)
        return QHostAddress(reinterpret_cast<const quint8*>(address.address.constData())).toString();
    return {};
}

QStringList resolvConfNameservers(const QByteArray& text)
{
    QStringList servers;
    const auto lines = text.split('\n');
    for (const auto& raw : lines) {
        // simplified() trims the line and turns tabs and runs of blanks into single spaces, so one
        // prefix test covers every spacing. Commented lines start with another character and fall
        // out.
        const auto line = raw.simplified();
        if (!line.startsWith("nameserver "))
            continue;
        // The prefix is 11 characters long with its space. Text after the address is cut off at
        // the next space.
        const auto value = line.mid(11).split(' ').value(0);
        if (!value.isEmpty())
            servers.append(QString::fromLatin1(value));
    }
    return servers;
}

namespace {

bool sameAddress(const QString& left, const QString& right)
{
    // Parsing makes different spellings equal, such as 2001:db8::1 and 2001:DB8:0:0::1. If either
    // text does not parse, the two are compared letter by letter. Strict conversion keeps an IPv4
    // address apart from its IPv6-mapped form.
    const QHostAddress a(left);
    const QHostAddress b(right);
    return a.isNull() || b.isNull() ? left == right : a.isEqual(b, QHostAddress::StrictConversion);
}

bool containsAddress(const QStringList& list, const QString& address)
{
    return std::any_of(list.cbegin(), list.cend(), [&](const QString& item) { return sameAddress(item, address); });
}

}  // namespace

bool serversInUse(const QStringList& inUse, const QStringList& servers)
{
    // A resolver reads three nameservers at most, and asks them in order.
    constexpr qsizetype resolverLimit = 3;
    // With four servers A, B, C, D just the first three can fit, so wanted is 3 and D need not be
    // in use. With one server only the first entry in use is checked, and what follows it does not
    // matter.
    const auto wanted = std::min(servers.size(), resolverLimit);
    // An empty wish is never met, and this test also keeps inUse[i] in range below.
    if (wanted == 0 || inUse.size() < wanted)
        return false;
    // First direction: no foreign server may stand among the ones asked first.
    for (qsizetype i = 0; i < wanted; ++i) {
        if (!containsAddress(servers, inUse[i]))
            return false;
    }
    // Second direction: none of the wanted servers may be missing. Without it, A, A, A in use
    // would pass for A, B, C.
    for (qsizetype i = 0; i < wanted; ++i) {
        if (!containsAddress(inUse.mid(0, wanted), servers[i]))
            return false;
    }
    return true;
}

namespace {

const QString resolvConfPath = u"/etc/resolv.conf"_s;
const QString resolvedService = u"org.freedesktop.resolve1"_s;
const QString resolvedPath = u"/org/freedesktop/resolve1"_s;
const QString resolvedManager = u"org.freedesktop.resolve1.Manager"_s;
const QString busName = u"vant-tunneld-dns"_s;
constexpr int busTimeoutMs = 3000;

QString failureText(const QString& why)
{
    return u"Не удалось применить DNS-серверы VPN: %1"_s.arg(why);
}

QByteArray readResolvConf()
{
    QFile file(resolvConfPath);
    // A file that cannot be opened reads as empty, which callers see as one that names no servers.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.read(256 * 1024);
}

// The system bus ($DBUS_SYSTEM_BUS_ADDRESS, else the standard one); a connection that failed
// is dropped, so that a later call tries again.
QDBusConnection systemBus()
{
    // Connecting again under the same name returns the existing connection, so calls share one.
    // The private name means that dropping a failed connection leaves Qt's own shared system bus
    // connection alone.
    auto bus = QDBusConnection::connectToBus(QDBusConnection::SystemBus, busName);
    if (!bus.isConnected())
        QDBusConnection::disconnectFromBus(busName);
    return bus;
}

// Whether /etc/resolv.conf is systemd-resolved's: a link into its folder, or its stub listening.
bool resolvConfIsResolvedStub()
{
    const QFileInfo info(resolvConfPath);
    if (info.isSymLink() && info.symLinkTarget().startsWith(u"/run/systemd/resolve/"_s))
        return true;
    const auto servers = resolvConfNameservers(readResolvConf());
    // The emptiness test is needed because all_of is true for an empty list, and a missing file
    // would then pass for the stub. A single other server among them also decides against it.
    return !servers.isEmpty()
        && std::all_of(servers.cbegin(), servers.cend(), [](const QString& server) {
               return server == u"127.0.0.53"_s || server == u"127.0.0.54"_s;
           });
}

enum class Manager { none, resolvconf, resolved };

// A list of call arguments built without a braced list (which GCC mishandles inside coroutines).
template <typename... Items>
QVariantList variants(const Items&... items)
{
    // Each item is wrapped under its own static type and in the order given. The D-Bus signature
    // follows from that, so an index must be passed as an int and an address list as
    // QList<ResolvedAddress>.
    QVariantList list;
    (list.append(QVariant::fromValue(items)), ...);
    return list;
}

ResolvedDomain domain(const QString& name, bool routingOnly)
{
    ResolvedDomain value;
    value.name = name;
    value.routingOnly = routingOnly;
    return value;
}

// The servers named now that were not named before.
QStringList added(const QStringList& now, const QStringList& before)
{
    QStringList servers;
    for (const auto& server : now) {
        if (!containsAddress(before, server))
            servers.append(server);
    }
    return servers;
}

QCoro::Task<QDBusMessage> callResolved(QDBusConnection bus, QString path, QString interface, QString method,
                                      QVariantList arguments)
{
    // A refusal or a timeout comes back as an error message, not as an exception, so callers must
    // look at type() or errorMessage() themselves.
    auto message = QDBusMessage::createMethodCall(resolvedService, path, interface, method);
    message.setArguments(arguments);
    auto pending = bus.asyncCall(message, busTimeoutMs);
    co_return co_await qCoro(pending).waitForFinished();
}

QCoro::Task<Manager> detectManager()
{
    // The file is checked first because it settles the matter without the bus. systemd-resolved on
    // the bus then takes precedence over an installed resolvconf.
    if (resolvConfIsResolvedStub())
        co_return Manager::resolved;
    auto bus = systemBus();
    if (bus.isConnected()) {
        // The question goes to the bus daemon itself, so asking does not start systemd-resolved.
        // Without a proper reply, or with a false one, the search moves on to resolvconf.
        auto message = QDBusMessage::createMethodCall(u"org.freedesktop.DBus"_s, u"/org/freedesktop/DBus"_s,
                                                      u"org.freedesktop.DBus"_s, u"NameHasOwner"_s);
        message.setArguments(variants(resolvedService));
        auto pending = bus.asyncCall(message, busTimeoutMs);
        const auto answer = co_await qCoro(pending).waitForFinished();
        if (answer.type() == QDBusMessage::ReplyMessage && answer.arguments().value(0).toBool())
            co_return Manager::resolved;
    }
    if (!QStandardPaths::findExecutable(u"resolvconf"_s).isEmpty())
        co_return Manager::resolvconf;
    co_return Manager::none;
}

// The DNS servers systemd-resolved holds for the link now; none when it cannot tell.
QCoro::Task<std::optional<QStringList>> resolvedLinkServers(QDBusConnection bus, int index)
{
    // Takes two calls: the manager turns the interface index into the link's object path, then
    // that object is asked for its DNS property. No value means the state is unknown, which
    // differs from an empty list: apply() counts unknown as a failure, remove() as a link that is
    // gone.
    const auto link = co_await callResolved(bus, resolvedPath, resolvedManager, u"GetLink"_s, variants(index));
    if (link.type() != QDBusMessage::ReplyMessage || link.arguments().isEmpty())
        co_return std::nullopt;
    const auto linkPath = qdbus_cast<QDBusObjectPath>(link.arguments().first()).path();
    if (linkPath.isEmpty())
        co_return std::nullopt;
    const auto property = co_await callResolved(bus, linkPath, u"org.freedesktop.DBus.Properties"_s, u"Get"_s,
                                                variants(u"org.freedesktop.resolve1.Link"_s, u"DNS"_s));
    if (property.type() != QDBusMessage::ReplyMessage || property.arguments().isEmpty())
        co_return std::nullopt;
    // Properties.Get wraps its result in a variant, which has to be opened before the list can be
    // cast.
    const auto value = qdbus_cast<QDBusVariant>(property.arguments().first()).variant();
    const auto addresses = qdbus_cast<QList<ResolvedAddress>>(value);
    QStringList servers;
    for (const auto& address : addresses)
        servers.append(resolvedAddressText(address));
    co_return servers;
}

// Whether the link's servers are exactly `servers` (as addresses, in any order).
bool sameServers(const QStringList& held, const QStringList& servers)
{
    // The equal size rules out extra servers and also catches dropped ones: if apply() skipped a
    // text that is no address, the link holds one server fewer than asked and the comparison
    // fails.
    return held.size() == servers.size()
        && std::all_of(servers.cbegin(), servers.cend(), [&](const QString& s) { return containsAddress(held, s); });
}

bool writeRecord(const QString& path, const QByteArray& bytes)
{
    // NewOnly needs the old record out of the way, and a new file gets the owner-only permissions.
    // Comparing the byte count makes a short write a failure too.
    QFile::remove(path);
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        && file.write(bytes) == bytes.size() && file.flush();
}

// Puts the resolver file back as it was, in place (it may be a bind mount or a link's target).
bool restoreResolvConf(const QByteArray& before)
{
    QFile file(resolvConfPath);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(before) == before.size()
        && file.flush();
}

}  // namespace

TunnelDns::TunnelDns(QString stateDirectory) : _stateDirectory(std::move(stateDirectory))
{
    registerResolvedTypes();
}

QString TunnelDns::recordPath(const QString& interfaceName) const
{
    return QDir(_stateDirectory).filePath(interfaceName + u".dns"_s);
}

// The record: "resolvconf\n" and the resolver file as it was before, or "resolved <index>\n".
QCoro::Task<void> TunnelDns::apply(QString interfaceName, QStringList servers, QStringList search)
{
    const auto record = recordPath(interfaceName);
    const auto manager = co_await detectManager();
    if (manager == Manager::none) {
        qWarning("tunneld: neither resolvconf nor systemd-resolved governs the resolver; DNS of %s not applied",
                 qPrintable(interfaceName));
        throw BackendError(failureText(u"в системе нет ни resolvconf, ни systemd-resolved. Установите пакет "
                                       u"openresolv или включите systemd-resolved"_s));
    }
    if (manager == Manager::resolved) {
        // systemd-resolved addresses links by index, not by name. A failed lookup leaves this
        // empty and ends in the same error as a missing bus connection.
        std::optional<int> index;
        try {
            index = interfaceIndex(interfaceName);
        } catch (const ProbeError&) {
        }
        auto bus = systemBus();
        if (!index || !bus.isConnected())
            throw BackendError(failureText(u"нет связи с systemd-resolved по системной шине D-Bus. Проверьте, что "
                                           u"служба systemd-resolved запущена"_s));
        // Recorded before it is set: the way down reverts only what was set.
        writeRecord(record, "resolved " + QByteArray::number(*index) + '\n');
        // Texts that are not IP addresses are left out here; the later comparison with the full
        // server list then makes apply() fail.
        QList<ResolvedAddress> addresses;
        for (const auto& server : servers) {
            if (const auto address = resolvedAddress(server))
                addresses.append(*address);
        }
        // The flag is false for search domains, so they also complete short names. It is true for
        // "~.", which only routes lookups.
        QList<ResolvedDomain> domains;
        for (const auto& name : search)
            domains.append(domain(name, false));
        // Every name goes to the tunnel's servers, not only its own domains.
        domains.append(domain(u"~."_s, true));
        const auto setServers = co_await callResolved(bus, resolvedPath, resolvedManager, u"SetLinkDNS"_s,
                                                      variants(*index, addresses));
        const auto setDomains = co_await callResolved(bus, resolvedPath, resolvedManager, u"SetLinkDomains"_s,
                                                      variants(*index, domains));
        const auto setRoute = co_await callResolved(bus, resolvedPath, resolvedManager, u"SetLinkDefaultRoute"_s,
                                                    variants(*index, true));
        // All three calls are made before their answers are looked at. A successful one has an
        // empty error message, and those are removed so that just the refusals reach the log.
        QStringList refusals;
        refusals.append(setServers.errorMessage());
        refusals.append(setDomains.errorMessage());
        refusals.append(setRoute.errorMessage());
        refusals.removeAll(QString());
        if (!refusals.isEmpty())
            qWarning("tunneld: systemd-resolved refused a setting of %s: %s", qPrintable(interfaceName),
                     qPrintable(refusals.join(u"; "_s)));
        // The effect, not the answers: the link's servers as systemd-resolved holds them now.
        const auto held = co_await resolvedLinkServers(bus, *index);
        // Only the servers decide success; a refused domain or default route is logged above and
        // does not by itself fail the call.
        if (held && sameServers(*held, servers))
            co_return;
        qWarning("tunneld: systemd-resolved does not use the DNS servers of %s (it holds: %s)",
                 qPrintable(interfaceName), held ? qPrintable(held->join(u' ')) : "unknown");
        // Reverts the link through the record written above and deletes that record, so the throw
        // leaves no setting marked as applied.
        co_await remove(interfaceName);
        throw BackendError(failureText(u"systemd-resolved не принял их для интерфейса %1. Проверьте, что служба "
                                       u"systemd-resolved запущена и управляет /etc/resolv.conf"_s.arg(interfaceName)));
    }

    // This copy must be taken before resolvconf runs. remove() compares against it to find the
    // tunnel's servers and writes it back if resolvconf does not restore the file.
    const auto before = readResolvConf();
    if (!writeRecord(record, "resolvconf\n" + before))
        qWarning("tunneld: cannot record the DNS setting of %s", qPrintable(interfaceName));
    QByteArray input;
    for (const auto& server : servers)
        input += "nameserver " + server.toLatin1() + '\n';
    if (!search.isEmpty())
        input += "search " + search.join(QLatin1Char(' ')).toLatin1() + '\n';
    // openresolv: the tunnel's record first (metric 0) and alone (exclusive); Debian's
    // resolvconf orders "tun.*" first by itself and knows neither option.
    const auto version = co_await runProcess(u"resolvconf"_s, arguments(u"--version"_s), {}, 2s);
    // For wg0 the options end up as "-a tun.wg0 -m 0 -x" with openresolv, and as "-a tun.wg0" with
    // anything else, including when the version query fails or times out. remove() deletes by the
    // same entry name.
    auto options = arguments(u"-a"_s, u"tun."_s + interfaceName);
    if (version.ok() && version.standardOutput.startsWith("openresolv"))
        options += arguments(u"-m"_s, u"0"_s, u"-x"_s);
    const auto applied = co_await runProcess(u"resolvconf"_s, options, input, 3s);
    // The file is read again because its content decides the outcome; the exit code serves just
    // the log line below.
    const auto after = resolvConfNameservers(readResolvConf());
    if (serversInUse(after, servers))
        co_return;
    qWarning("tunneld: resolvconf (exit %d) did not put the DNS servers of %s into %s (it names: %s): %s",
             applied.exitCode, qPrintable(interfaceName), qPrintable(resolvConfPath), qPrintable(after.join(u' ')),
             qPrintable(logExcerpt(applied.standardError)));
    co_await remove(interfaceName);
    throw BackendError(failureText(u"resolvconf не изменил /etc/resolv.conf. Проверьте, что этот файл не защищён "
                                   u"от записи и что им управляет resolvconf"_s));
}

QCoro::Task<bool> TunnelDns::remove(QString interfaceName)
{
    const auto path = recordPath(interfaceName);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        co_return true;  // nothing was set
    const auto record = file.readAll();
    file.close();
    const auto header = record.left(record.indexOf('\n'));
    bool restored = true;
    if (header.startsWith("resolved ")) {
        // "resolved 7" gives 7, as the prefix is 9 characters long. Text that is no number gives
        // 0, which the next test treats as nothing to revert.
        const int index = header.mid(9).toInt();
        auto bus = systemBus();
        if (index > 0 && bus.isConnected()) {
            co_await callResolved(bus, resolvedPath, resolvedManager, u"RevertLink"_s, variants(index));
            // A link that is gone holds nothing; one still there must hold no server of ours.
            const auto held = co_await resolvedLinkServers(bus, index);
            restored = !held || held->isEmpty();
        } else {
            // With a positive index but no bus, the revert could not be made or confirmed, so this
            // reports false.
            restored = index <= 0;
        }
        if (!restored)
            qWarning("tunneld: systemd-resolved still holds DNS servers for %s after the revert",
                     qPrintable(interfaceName));
    } else if (header == "resolvconf") {
        // Skips the header and its newline; the rest is the resolver file byte for byte.
        const auto before = record.mid(header.size() + 1);
        // What the tunnel set: what the file names now that it did not name before.
        const auto tunnelServers = added(resolvConfNameservers(readResolvConf()), resolvConfNameservers(before));
        // The tunnel's servers had to be worked out before this call, because the deletion
        // rewrites the file they are read from. Its exit status is not used; the file is read
        // again instead.
        if (!QStandardPaths::findExecutable(u"resolvconf"_s).isEmpty())
            co_await runProcess(u"resolvconf"_s, arguments(u"-d"_s, u"tun."_s + interfaceName, u"-f"_s), {}, 3s);
        const auto after = resolvConfNameservers(readResolvConf());
        const auto old = resolvConfNameservers(before);
        const bool stillTunnel = std::any_of(tunnelServers.cbegin(), tunnelServers.cend(),
                                             [&](const QString& server) { return containsAddress(after, server); });
        // openresolv gives back a file it did not write only from its own copy beside it, which
        // it cannot make where /etc is read-only: the file as it was is put back here then.
        if (stillTunnel || (after.isEmpty() && !old.isEmpty())) {
            qWarning("tunneld: the resolver file still named the tunnel's DNS servers or none; it is put back as "
                     "it was");
            restoreResolvConf(before);
            // Compares texts and order exactly, which is fair after writing the same bytes back.
            restored = resolvConfNameservers(readResolvConf()) == old;
        }
        if (!restored)
            qWarning("tunneld: %s could not be put back as it was before the tunnel %s", qPrintable(resolvConfPath),
                     qPrintable(interfaceName));
    }
    // The record goes whatever the outcome, so a second call finds nothing to undo and returns
    // true.
    QFile::remove(path);
    co_return restored;
}

}  // namespace vant::tunneld
