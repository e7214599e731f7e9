#pragma once

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QSocketNotifier;
struct nlmsghdr;

namespace vant::tunneld {

// Listens to the kernel's link notifications (rtnetlink) in the helper's network namespace
// and tells when an interface is removed, whoever removed it and however it died (deleted
// by hand, its tunnel process ended...), or set down. While asked to (a tunnel is up), it
// also follows the uplink: the main table's default routes and the addresses of the
// interfaces they go through. No polling, no child process.
class LinkMonitor : public QObject {
    Q_OBJECT
public:
    explicit LinkMonitor(QObject* parent = nullptr);
    ~LinkMonitor() override;

    // Answers an error text when the notifications cannot be had.
    std::optional<QString> open();
    // Follows the uplink (true) or stops (false): address and route notifications are only
    // received meanwhile. `ignored` tells the interfaces whose routes and addresses never count
    // (the helper's own tunnels).
    void watchUplink(bool on, std::function<bool(const QString&)> ignored = {});

signals:
    void removed(QString interfaceName);
    // The interface is down now (it was set down, by whomever).
    void setDown(QString interfaceName);
    // A default route of the main table, or an address of an interface one goes through,
    // came or went (repeated notifications of what is already known do not count).
    void uplinkChanged();
    // Notifications were lost (the kernel's queue overflowed): look again at what matters.
    void overflowed();

private:
    void _onReadable();
    // What the uplink looks like now; false when the kernel could not be asked.
    bool _snapshot();
    bool _ignoredIndex(int index) const;
    // True when the notification changed what is known of the uplink.
    bool _onRoute(const ::nlmsghdr* header);
    bool _onAddress(const ::nlmsghdr* header);
    QSet<int> _uplinks() const;

    int _descriptor = -1;
    QSocketNotifier* _notifier = nullptr;
    bool _watchingUplink = false;
    std::function<bool(const QString&)> _ignored;
    // "<family> <interface index> <gateway> <metric>" of the main table's default routes.
    QSet<QString> _defaultRoutes;
    // "<interface index> <family> <address>/<prefix>" of the global addresses of every interface.
    QSet<QString> _addresses;
};

// Whether the interface is up (IFF_UP): none when no such interface exists. Throws ProbeError
// when the system cannot be asked.
std::optional<bool> interfaceIsUp(const QString& interfaceName);

// The interface's index in this network namespace: none when no such interface exists.
// Throws ProbeError when the system cannot be asked.
std::optional<int> interfaceIndex(const QString& interfaceName);

// What a tunnel's interface gets once it exists: its addresses, its MTU (set with the link
// up) and a route on it for each allowed range ("address/prefix" texts). A full tunnel's
// ranges of length 0 go into a table of their own instead, and policy rules in their
// families send there what does not carry the tunnel's mark ("not fwmark T lookup T"),
// after "lookup main suppress_prefixlength 0" (the machine's own specific routes first).
struct InterfaceSetup {
    QStringList addresses;
    int mtu = 0;
    QStringList routes;       // in the main table
    QStringList tableRoutes;  // in `table`
    quint32 table = 0;        // also the firewall mark; 0 when there are no table routes
};

// Why an interface could not be set up: the kernel's refusal as a text for the log, and the
// range whose route the machine already has (same range and metric in the main table), if
// that was the refusal.
struct SetupFailure {
    QString log;
    std::optional<QString> routeInUse;
};

// Applies `setup` to the interface with this index over rtnetlink (no child process), in one
// batch (a few round trips to the kernel, however many routes): addresses, then MTU and link
// up, then the routes, then the policy rules. A route the machine already has is never
// replaced (it would go with the tunnel's interface, and never come back): the setup fails
// instead, and the caller deletes the interface with what it got. A route to the same range
// with another metric stays as it is beside the tunnel's. Policy rules that exist already
// count as made.
std::optional<SetupFailure> configureInterface(int index, const InterfaceSetup& setup);

// Removes the policy rules configureInterface adds for `table`, in these families (4, 6).
// True when none of them is left.
bool removePolicyRouting(quint32 table, const QList<int>& families);

// The name and the alias (ifalias) of the interface with this index: none when no such
// interface exists. Throws ProbeError when the system cannot be asked.
struct LinkIdentity {
    QString name;
    QString alias;
};
std::optional<LinkIdentity> linkByIndex(int index);

// Sets the interface's alias (rtnetlink). False when the kernel refused.
bool setInterfaceAlias(int index, const QString& alias);

// Deletes the interface with this index (rtnetlink, no child process) and answers once the
// kernel has done it: true when it is gone (or was already), false when the kernel refused.
bool deleteInterfaceByIndex(int index);

}  // namespace vant::tunneld
