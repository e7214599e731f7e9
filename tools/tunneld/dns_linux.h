#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QDBusArgument>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>

#include <optional>

namespace vant::tunneld {

// The tunnel's DNS on Linux: one entry for every tunnel, split or full. It goes through what
// governs the machine's resolver in the helper's network namespace:
//   - systemd-resolved, over its D-Bus API, when /etc/resolv.conf points at its stub or
//     org.freedesktop.resolve1 is on the system bus ($DBUS_SYSTEM_BUS_ADDRESS);
//   - else resolvconf (openresolv, or Debian's resolvconf), which writes the file
//     /etc/resolv.conf resolves to.
// Its effect is checked, never an exit status: after applying, the servers the resolver now
// uses are read back (the file's nameserver lines; the link's DNS servers from
// systemd-resolved) and must be the tunnel's. What was applied is recorded in the state
// directory ("<interface>.dns", with the resolver file as it was before), so that the way
// down, in this helper or the next, takes away exactly that and checks the resolver is as
// before.
class TunnelDns {
public:
    explicit TunnelDns(QString stateDirectory);

    // Sets `servers` (IP addresses) and `search` domains for the tunnel on `interfaceName`.
    // Throws BackendError with a Russian text that says what to check when they do not take
    // effect; what it set is undone first.
    QCoro::Task<void> apply(QString interfaceName, QStringList servers, QStringList search);
    // Takes away what apply() set for `interfaceName` (nothing when it set nothing), and
    // checks that the resolver no longer uses the tunnel's servers: false (and a log line)
    // when it still does or lost its own servers and could not be given them back.
    QCoro::Task<bool> remove(QString interfaceName);

    QString recordPath(const QString& interfaceName) const;

private:
    QString _stateDirectory;
};

// The nameserver addresses of a resolv.conf text, in order (a zone index kept).
QStringList resolvConfNameservers(const QByteArray& text);
// Whether the resolver would ask the tunnel's `servers` first: the first nameservers a
// resolver uses (at most three) are `servers` (in any order, addresses compared as
// addresses), as many of them as fit.
bool serversInUse(const QStringList& inUse, const QStringList& servers);

// systemd-resolved's D-Bus types: an address (a(iay): family, bytes) and a domain (a(sb):
// name, routing only).
struct ResolvedAddress {
    int family = 0;
    QByteArray address;
};
struct ResolvedDomain {
    QString name;
    bool routingOnly = false;
};
QDBusArgument& operator<<(QDBusArgument& argument, const ResolvedAddress& value);
const QDBusArgument& operator>>(const QDBusArgument& argument, ResolvedAddress& value);
QDBusArgument& operator<<(QDBusArgument& argument, const ResolvedDomain& value);
const QDBusArgument& operator>>(const QDBusArgument& argument, ResolvedDomain& value);
// Registers the types above with QtDBus (once is enough; more is harmless).
void registerResolvedTypes();
// An address as systemd-resolved takes it; none for a text that is not an IP address.
std::optional<ResolvedAddress> resolvedAddress(const QString& text);
QString resolvedAddressText(const ResolvedAddress& address);

}  // namespace vant::tunneld

Q_DECLARE_METATYPE(vant::tunneld::ResolvedAddress)
Q_DECLARE_METATYPE(vant::tunneld::ResolvedDomain)
