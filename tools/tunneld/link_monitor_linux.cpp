/*
 * Speaks rtnetlink to the kernel in three ways: a long-lived non-blocking socket turns multicast
 * notifications into Qt signals, short-lived sockets ask for state, and batches of requests
 * configure or delete links, addresses, routes and policy rules. The monitor has to be opened
 * before uplink watching has any effect; from then on a dump fills the sets of known default
 * routes and addresses, and notifications keep them current through the same two handlers. Batches
 * grow request by request in one byte buffer and report refusals by request position, which the
 * set-up code maps back to the text it was given. Simple questions by interface name go through
 * ioctl instead.
 */
#include "link_monitor_linux.h"

#include "tunnel_backend.h"

#include <QHostAddress>
#include <QSocketNotifier>
#include <QtEndian>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vant::tunneld {

LinkMonitor::LinkMonitor(QObject* parent) : QObject(parent) {}

LinkMonitor::~LinkMonitor()
{
    // -1 stands for a monitor that was not opened or whose bind failed, so there is nothing to
    // close.
    if (_descriptor >= 0)
        ::close(_descriptor);
}

// The socket is non-blocking because _onReadable reads until nothing is left. Binding joins the
// link group alone; watchUplink adds and drops the address and route groups later.
std::optional<QString> LinkMonitor::open()
{
    _descriptor = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (_descriptor < 0)
        return QStringLiteral("no link notifications: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK;
    if (::bind(_descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // Saved before close, which may overwrite errno.
        const auto error = errno;
        ::close(_descriptor);
        // Back to -1, so that the destructor does not close this number again and watchUplink sees
        // an unopened monitor.
        _descriptor = -1;
        return QStringLiteral("no link notifications: %1").arg(QString::fromLocal8Bit(std::strerror(error)));
    }
    // A child of the monitor, so Qt deletes it; it needs a running event loop in the monitor's
    // thread to fire.
    _notifier = new QSocketNotifier(_descriptor, QSocketNotifier::Read, this);
    QObject::connect(_notifier, &QSocketNotifier::activated, this, &LinkMonitor::_onReadable);
    return std::nullopt;
}

namespace {

// The length is bounded by the attribute's payload, so a text without a terminating zero is not
// read past its end.
QString attributeText(const rtattr* attribute)
{
    const auto* text = static_cast<const char*>(RTA_DATA(attribute));
    return QString::fromLatin1(text, qsizetype(::strnlen(text, RTA_PAYLOAD(attribute))));
}

// Empty for index 0 and for an index whose interface is gone.
QString interfaceNameOf(int index)
{
    char name[IF_NAMESIZE] = {};
    return index > 0 && ::if_indextoname(unsigned(index), name) ? QString::fromLatin1(name) : QString();
}

// Runs a dump request (RTM_GETROUTE, RTM_GETADDR) and hands every message of the answer to
// `each`; false when the whole answer did not come (bounded by 2 s per read).
bool dump(quint16 type, const std::function<void(const nlmsghdr*)>& each)
{
    // A socket of its own, so that the answer does not mix with the notifications queued on the
    // monitor's socket.
    const int descriptor = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (descriptor < 0)
        return false;
    struct {
        nlmsghdr header;
        rtgenmsg message;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof request.message);
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    // No particular family: one dump brings the IPv4 and the IPv6 entries.
    request.message.rtgen_family = AF_UNSPEC;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    bool done = false;
    if (::sendto(descriptor, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel)
        == ssize_t(request.header.nlmsg_len)) {
        // A read that times out returns -1 with EAGAIN, which leaves the loop with `done` still
        // false.
        timeval limit{2, 0};
        ::setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        alignas(nlmsghdr) char buffer[32 * 1024];
        bool failed = false;
        while (!done && !failed) {
            const auto count = ::recv(descriptor, buffer, sizeof buffer, 0);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                break;
            // One read can hold many messages, and a dump can span many reads; NLMSG_NEXT lowers
            // `length` as it walks.
            auto length = unsigned(count);
            for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length);
                 header = NLMSG_NEXT(header, length)) {
                // The end marker is what makes the answer whole; any other way out of the loop
                // answers false, though `each` has by then seen the messages that did come.
                if (header->nlmsg_type == NLMSG_DONE) {
                    done = true;
                    break;
                }
                if (header->nlmsg_type == NLMSG_ERROR) {
                    failed = true;
                    break;
                }
                each(header);
            }
        }
    }
    ::close(descriptor);
    return done;
}

// Group numbers, as NETLINK_ADD_MEMBERSHIP takes them, unlike the bit mask in nl_groups at bind.
const int uplinkGroups[] = {RTNLGRP_IPV4_IFADDR, RTNLGRP_IPV6_IFADDR, RTNLGRP_IPV4_ROUTE, RTNLGRP_IPV6_ROUTE};

}  // namespace

// A call that repeats the current state returns before `ignored` is stored, so a new predicate
// takes effect only by switching off and on again.
void LinkMonitor::watchUplink(bool on, std::function<bool(const QString&)> ignored)
{
    if (_descriptor < 0 || on == _watchingUplink)
        return;
    _watchingUplink = on;
    _ignored = std::move(ignored);
    // Joined only while a tunnel is up: otherwise the uplink's comings and goings wake nobody.
    for (const int group : uplinkGroups)
        ::setsockopt(_descriptor, SOL_NETLINK, on ? NETLINK_ADD_MEMBERSHIP : NETLINK_DROP_MEMBERSHIP, &group, sizeof group);
    // The sets start empty, without keys from an earlier watch. The groups are joined before the
    // dump: a change that falls between the two waits in the socket's queue instead of being
    // missed, and one that the dump already showed is filtered out as known.
    _defaultRoutes.clear();
    _addresses.clear();
    if (on && !_snapshot())
        qWarning("tunneld: the routes and addresses could not be read; uplink changes count from the next one");
}

// The name is looked up at the time of the call. An interface that is already gone has none and
// counts as not ignored; that does no harm to a removal, since a route skipped when it was added
// is not in the set and its removal changes nothing.
bool LinkMonitor::_ignoredIndex(int index) const
{
    if (!_ignored)
        return false;
    const auto name = interfaceNameOf(index);
    return !name.isEmpty() && _ignored(name);
}

// Reads the interface index back out of the route keys, where it is the second field; the key
// format in _onRoute and this section number must change together.
QSet<int> LinkMonitor::_uplinks() const
{
    QSet<int> indexes;
    for (const auto& route : _defaultRoutes)
        indexes.insert(route.section(QLatin1Char(' '), 1, 1).toInt());
    return indexes;
}

// Both dumps run even when the first fails, because the results are stored before they are
// combined. The handlers' own answers are dropped here: filling the sets is not a change to
// report.
bool LinkMonitor::_snapshot()
{
    const bool routes = dump(RTM_GETROUTE, [this](const nlmsghdr* header) { _onRoute(header); });
    const bool addresses = dump(RTM_GETADDR, [this](const nlmsghdr* header) { _onAddress(header); });
    return routes && addresses;
}

// Answers true when the set of default routes changed. Messages of other types answer false, so a
// caller can offer it whatever it received.
bool LinkMonitor::_onRoute(const nlmsghdr* header)
{
    if (header->nlmsg_type != RTM_NEWROUTE && header->nlmsg_type != RTM_DELROUTE)
        return false;
    const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(header));
    // A destination length of 0 is a default route; the type test leaves out those that forward
    // nothing, such as unreachable or blackhole routes.
    if ((route->rtm_family != AF_INET && route->rtm_family != AF_INET6) || route->rtm_dst_len != 0
        || route->rtm_type != RTN_UNICAST)
        return false;
    // The header's field has 8 bits; RTA_TABLE, when present, carries the full 32-bit number and
    // replaces it.
    quint32 table = route->rtm_table;
    int device = 0;
    quint32 metric = 0;
    QByteArray gateway;
    int length = int(RTM_PAYLOAD(header));
    for (auto* attribute = RTM_RTA(route); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
        const auto* data = RTA_DATA(attribute);
        // Sizes are checked before each fixed-size copy, and memcpy is used since the payload is
        // raw bytes. The gateway keeps its own length, 4 or 16 bytes, and stays empty for a route
        // straight onto a device.
        if (attribute->rta_type == RTA_TABLE && RTA_PAYLOAD(attribute) >= sizeof(quint32))
            std::memcpy(&table, data, sizeof table);
        else if (attribute->rta_type == RTA_OIF && RTA_PAYLOAD(attribute) >= sizeof(int))
            std::memcpy(&device, data, sizeof device);
        else if (attribute->rta_type == RTA_PRIORITY && RTA_PAYLOAD(attribute) >= sizeof(quint32))
            std::memcpy(&metric, data, sizeof metric);
        else if (attribute->rta_type == RTA_GATEWAY)
            gateway = QByteArray(static_cast<const char*>(data), qsizetype(RTA_PAYLOAD(attribute)));
    }
    // Only the main table's default routes make the uplink; a tunnel's own routes never count.
    if (table != RT_TABLE_MAIN || _ignoredIndex(device))
        return false;
    const auto key = QStringLiteral("%1 %2 %3 %4")
                         .arg(route->rtm_family)
                         .arg(device)
                         .arg(QString::fromLatin1(gateway.toHex()))
                         .arg(metric);
    // A route that is already known is no change; this absorbs the overlap between the dump and
    // queued notifications.
    if (header->nlmsg_type == RTM_NEWROUTE) {
        if (_defaultRoutes.contains(key))
            return false;
        _defaultRoutes.insert(key);
        return true;
    }
    // Removing a route that was not in the set is no change either.
    return _defaultRoutes.remove(key);
}

// Keeps the address set current and answers true only for a change that touches the uplink. It
// relies on _defaultRoutes to know which interfaces those are.
bool LinkMonitor::_onAddress(const nlmsghdr* header)
{
    if (header->nlmsg_type != RTM_NEWADDR && header->nlmsg_type != RTM_DELADDR)
        return false;
    const auto* address = static_cast<const ifaddrmsg*>(NLMSG_DATA(header));
    // Link-local and host addresses carry no tunnel's traffic.
    if (address->ifa_scope != RT_SCOPE_UNIVERSE)
        return false;
    // IFA_ADDRESS fills the value only while it is empty, whereas IFA_LOCAL overwrites it, so the
    // local address wins in whichever order the two come.
    QByteArray local;
    int length = int(IFA_PAYLOAD(header));
    for (auto* attribute = IFA_RTA(address); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
        // IFA_LOCAL is the interface's own address where it differs from IFA_ADDRESS (a peer).
        if (attribute->rta_type == IFA_LOCAL || (attribute->rta_type == IFA_ADDRESS && local.isEmpty()))
            local = QByteArray(static_cast<const char*>(RTA_DATA(attribute)), qsizetype(RTA_PAYLOAD(attribute)));
    }
    const int index = int(address->ifa_index);
    const auto key = QStringLiteral("%1 %2 %3/%4")
                         .arg(index)
                         .arg(address->ifa_family)
                         .arg(QString::fromLatin1(local.toHex()))
                         .arg(address->ifa_prefixlen);
    // Every interface's addresses are known, so that a default route that moves to another
    // interface finds them already; only the uplink's count. Renewed lifetimes (router
    // advertisements, DHCP) repeat what is known and count for nothing.
    const bool changed = header->nlmsg_type == RTM_NEWADDR ? !_addresses.contains(key)
                                                           : _addresses.contains(key);
    // `changed` is worked out above, before this update; afterwards it could no longer be told.
    if (header->nlmsg_type == RTM_NEWADDR)
        _addresses.insert(key);
    else
        _addresses.remove(key);
    // The name lookup comes last, so the system is asked only for a real change on an uplink
    // interface.
    return changed && _uplinks().contains(index) && !_ignoredIndex(index);
}

// Drains the socket in one go. Link signals are emitted as their messages are read, while route
// and address changes are gathered in `uplinkMoved` and told once at the end, so a burst of them
// gives one signal.
void LinkMonitor::_onReadable()
{
    alignas(nlmsghdr) char buffer[32 * 1024];
    bool uplinkMoved = false;
    for (;;) {
        const auto count = ::recv(_descriptor, buffer, sizeof buffer, MSG_DONTWAIT);
        if (count < 0) {
            // ENOBUFS reports lost messages but leaves the socket usable, so reading goes on after
            // the state has been read again.
            if (errno == ENOBUFS) {
                emit overflowed();
                if (_watchingUplink) {
                    // What was lost is not known: look again, and count it as a change when it is one.
                    const auto routes = _defaultRoutes;
                    // Copies of the old state, to compare with what the fresh dump puts into the
                    // emptied sets.
                    const auto addresses = _addresses;
                    _defaultRoutes.clear();
                    _addresses.clear();
                    _snapshot();
                    uplinkMoved = uplinkMoved || routes != _defaultRoutes || addresses != _addresses;
                }
            }
            if (errno == EINTR || errno == ENOBUFS)
                continue;
            break;  // EAGAIN: all read
        }
        auto length = unsigned(count);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length);
             header = NLMSG_NEXT(header, length)) {
            // Each handler turns down the other's message types, so both can be tried in turn. A
            // route or address message that changed nothing falls through to the link test below,
            // which skips it.
            if (_watchingUplink && (_onRoute(header) || _onAddress(header))) {
                uplinkMoved = true;
                continue;
            }
            if (header->nlmsg_type != RTM_DELLINK && header->nlmsg_type != RTM_NEWLINK)
                continue;
            // RTM_NEWLINK also comes for changes to an existing link, which is how a link being
            // set down shows up.
            auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(header));
            int attributesLength = int(IFLA_PAYLOAD(header));
            for (auto* attribute = IFLA_RTA(info); RTA_OK(attribute, attributesLength);
                 attribute = RTA_NEXT(attribute, attributesLength)) {
                if (attribute->rta_type != IFLA_IFNAME)
                    continue;
                const auto name = attributeText(attribute);
                if (header->nlmsg_type == RTM_DELLINK) {
                    // The name is taken from the message itself, since a deleted interface can no
                    // longer be looked up by its index.
                    emit removed(name);
                } else if (!(info->ifi_flags & IFF_UP)) {
                    // Notifications come late: only a link that is still down now counts.
                    try {
                        // The answer is an optional: an interface that no longer exists is not
                        // equal to false, so it gives no setDown, and its removal comes with a
                        // signal of its own. When the system cannot be asked, no signal is given.
                        if (interfaceIsUp(name) == false)
                            emit setDown(name);
                    } catch (const ProbeError&) {
                    }
                }
            }
        }
    }
    if (uplinkMoved)
        emit uplinkChanged();
}

namespace {

// One SIOCGIF* question about the interface: none when no such interface exists. Throws
// ProbeError when the system cannot be asked.
std::optional<ifreq> askInterface(const QString& interfaceName, unsigned long question)
{
    const auto name = interfaceName.toLatin1();
    // IFNAMSIZ counts the terminating zero, so with its value of 16 the longest name has 15
    // characters; a longer one cannot belong to an interface. The check also keeps the copy below
    // inside ifr_name and terminated by the zero-filled request.
    if (name.size() >= IFNAMSIZ)
        return std::nullopt;
    // These ioctls concern the device, not the socket, so a local socket serves as well as a
    // network one.
    const int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        throw ProbeError(QStringLiteral("Не удалось проверить состояние туннеля"));
    ifreq request{};
    std::memcpy(request.ifr_name, name.constData(), size_t(name.size()));
    const int result = ::ioctl(probe, question, &request);
    // Saved before close, which may overwrite errno.
    const int error = errno;
    ::close(probe);
    if (result == 0)
        return request;
    // Only this error means that the interface does not exist. Any other one throws, so that a
    // failed question is not taken for a missing interface.
    if (error == ENODEV)
        return std::nullopt;
    throw ProbeError(QStringLiteral("Не удалось проверить состояние туннеля"));
}

}  // namespace

// Three outcomes: none for no such interface, else whether it is administratively up (IFF_UP),
// which says nothing about the carrier. Throws ProbeError when the system cannot be asked.
std::optional<bool> interfaceIsUp(const QString& interfaceName)
{
    const auto answer = askInterface(interfaceName, SIOCGIFFLAGS);
    if (!answer)
        return std::nullopt;
    return (answer->ifr_flags & IFF_UP) != 0;
}

std::optional<int> interfaceIndex(const QString& interfaceName)
{
    const auto answer = askInterface(interfaceName, SIOCGIFINDEX);
    if (!answer)
        return std::nullopt;
    return answer->ifr_ifindex;
}

namespace {

// rtnetlink requests sent together on one socket: a whole set-up (ten thousand routes, say)
// costs a few round trips to the kernel, not one per request. The kernel carries out each
// chunk of requests as it receives it, in order; only the last one of a chunk asks for an
// acknowledgement, and a refusal comes back as an error message with the request's number.
class NetlinkBatch {
public:
    // Starts the next request; `attribute` adds to it. Answers its position in the batch.
    int add(quint16 type, quint16 flags, const void* header, size_t headerSize)
    {
        // Zero-filled: the header's port and every padding byte.
        _bytes.resize(NLMSG_ALIGN(_bytes.size()), '\0');
        // Taken after the padding, so that each message begins on a netlink boundary. Offsets are
        // kept rather than pointers because a growing buffer may move.
        _starts.append(_bytes.size());
        _bytes.resize(_bytes.size() + NLMSG_LENGTH(headerSize), '\0');
        // Valid only until the next resize; the other methods find the message again from its
        // offset.
        auto* message = reinterpret_cast<nlmsghdr*>(_bytes.data() + _starts.last());
        message->nlmsg_type = type;
        message->nlmsg_flags = NLM_F_REQUEST | flags;
        // Position plus one: the first request has number 1, and _exchange subtracts one to get
        // the position back from an answer.
        message->nlmsg_seq = quint32(_starts.size());
        std::memcpy(NLMSG_DATA(message), header, headerSize);
        return int(_starts.size() - 1);
    }

    // Adds to the request started last, so add must have been called before.
    void attribute(quint16 type, const void* data, size_t size)
    {
        const auto offset = NLMSG_ALIGN(_bytes.size());
        _bytes.resize(offset + RTA_SPACE(size), '\0');
        auto* rta = reinterpret_cast<rtattr*>(_bytes.data() + offset);
        rta->rta_type = type;
        // The stated length leaves out the trailing padding, while the space taken includes it: 6
        // bytes of data give rta_len 10 but occupy 12.
        rta->rta_len = quint16(RTA_LENGTH(size));
        std::memcpy(RTA_DATA(rta), data, size);
        _bytes.resize(NLMSG_ALIGN(_bytes.size()), '\0');
        reinterpret_cast<nlmsghdr*>(_bytes.data() + _starts.last())->nlmsg_len = quint32(_bytes.size() - _starts.last());
    }

    // `position` is the number that add answered for the request.
    struct Refusal {
        int position = 0;
        int error = 0;  // negative errno
    };

    // Sends every request; answers the refusals in the requests' order (`tolerated` tells
    // which refusal of which request counts as done), none at all when everything was done.
    // A batch that could not be sent or answered whole is refused at its first request then.
    QList<Refusal> send(const std::function<bool(int position, int error)>& tolerated = {})
    {
        // add leaves the length at 0, so a request without attributes, such as the deletion of a
        // link, gets its length here. Each one runs to the start of the next, padding included.
        for (qsizetype i = 0; i < _starts.size(); ++i) {
            const auto end = i + 1 < _starts.size() ? _starts[i + 1] : _bytes.size();
            reinterpret_cast<nlmsghdr*>(_bytes.data() + _starts[i])->nlmsg_len = quint32(end - _starts[i]);
        }
        QList<Refusal> refusals;
        const int descriptor = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (descriptor < 0)
            return {Refusal{0, -errno}};
        // Acknowledgements without a copy of the request.
        const int one = 1;
        ::setsockopt(descriptor, SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one);
        timeval limit{2, 0};
        ::setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        qsizetype first = 0;
        // An empty batch skips the loop and answers no refusals, which callers read as success.
        while (first < _starts.size()) {
            // A chunk: requests up to 32 KiB (the kernel's answers to it fit its socket buffer).
            qsizetype last = first;
            // The limit is on where a request starts, not where it ends. With starts at 0, 20000
            // and 40000 the chunk takes the first two, since 20000 is below 32768 and 40000 is
            // not. A request larger than the limit still goes out, alone.
            while (last + 1 < _starts.size() && _starts[last + 1] - _starts[first] < 32 * 1024)
                ++last;
            const auto end = last + 1 < _starts.size() ? _starts[last + 1] : _bytes.size();
            // The kernel answers a failed request even without this flag. The last one needs it so
            // that success is answered too; otherwise the reader would wait for its timeout.
            reinterpret_cast<nlmsghdr*>(_bytes.data() + _starts[last])->nlmsg_flags |= NLM_F_ACK;
            const auto error = _exchange(descriptor, first, last, end, refusals, tolerated);
            // The chunks after a failed exchange are not sent. What the kernel did for earlier
            // requests stays done; nothing is rolled back.
            if (error) {
                refusals.append(Refusal{int(first), error});
                break;
            }
            first = last + 1;
        }
        ::close(descriptor);
        // An exchange error is appended after the refusals read from its chunk but carries the
        // chunk's first position. Sorting lets callers take the first entry as the earliest.
        std::sort(refusals.begin(), refusals.end(),
                  [](const Refusal& a, const Refusal& b) { return a.position < b.position; });
        return refusals;
    }

    // The one request's outcome: 0 when the kernel did it, else its negative error number.
    int sendOne()
    {
        // No refusal is tolerated here, so callers judge codes such as -ENODEV themselves.
        const auto refusals = send();
        return refusals.isEmpty() ? 0 : refusals.first().error;
    }

private:
    // Sends requests first..last and reads the answers up to the last one's acknowledgement.
    // Answers 0, or the error that kept the chunk from being sent or answered.
    int _exchange(int descriptor, qsizetype first, qsizetype last, qsizetype end, QList<Refusal>& refusals,
                  const std::function<bool(int, int)>& tolerated)
    {
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        // The requests of a chunk lie side by side in the buffer, so one slice sends them all.
        const auto size = size_t(end - _starts[first]);
        if (::sendto(descriptor, _bytes.constData() + _starts[first], size, 0, reinterpret_cast<sockaddr*>(&kernel),
                     sizeof kernel)
            != ssize_t(size))
            return -errno;
        alignas(nlmsghdr) char buffer[8192];
        for (;;) {
            ssize_t count = 0;
            do {
                count = ::recv(descriptor, buffer, sizeof buffer, 0);
            } while (count < 0 && errno == EINTR);
            // After 2 s without an answer this is -EAGAIN; an empty read has no errno of its own
            // and becomes -EIO.
            if (count <= 0)
                return count < 0 ? -errno : -EIO;
            auto length = unsigned(count);
            for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length);
                 header = NLMSG_NEXT(header, length)) {
                if (header->nlmsg_type != NLMSG_ERROR)
                    continue;
                const int position = int(header->nlmsg_seq) - 1;
                // An acknowledgement is an error message too, with error 0.
                const int error = static_cast<nlmsgerr*>(NLMSG_DATA(header))->error;
                if (error != 0 && !(tolerated && tolerated(position, error)))
                    refusals.append(Refusal{position, error});
                // The kernel works through the chunk in order, so once the last request is
                // answered, done or refused, the refusals of those before it have been read.
                if (position == int(last))
                    return 0;
            }
        }
    }

    QByteArray _bytes;
    QList<qsizetype> _starts;
};

// One address with its prefix length in the form netlink wants: 4 bytes for IPv4, 16 for IPv6.
struct Range {
    int family = AF_INET;
    QByteArray address;  // network byte order
    int prefix = 0;
};

std::optional<Range> rangeOf(const QString& text, bool network)
{
    const auto [parsed, prefix] = QHostAddress::parseSubnet(text);
    QHostAddress address = parsed;
    if (!network) {
        // parseSubnet answers the network; an interface address keeps its own host part.
        address = QHostAddress(text.section(QLatin1Char('/'), 0, 0));
    }
    Range range;
    range.prefix = prefix;
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        // Qt answers the IPv4 address as a number in host order, while the kernel expects its
        // bytes in network order.
        const quint32 bigEndian = qToBigEndian(address.toIPv4Address());
        range.address = QByteArray(reinterpret_cast<const char*>(&bigEndian), sizeof bigEndian);
    } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        range.family = AF_INET6;
        range.address = QByteArray(reinterpret_cast<const char*>(bytes.c), sizeof bytes.c);
    } else {
        return std::nullopt;
    }
    return range;
}


}  // namespace

namespace {

// "not fwmark T lookup T" and "lookup main suppress_prefixlength 0" of a family, in wg-quick's
// order: without a priority of their own the kernel puts each new rule before the ones it
// added, so the second one is looked at first.
void addPolicyRules(NetlinkBatch& batch, quint16 type, quint16 flags, int family, quint32 table)
{
    // Two requests per call, which callers that track positions must count. The inverted first
    // rule sends packets without the mark to the table; the second consults the main table but
    // discards matches of prefix length 0. So the machine's specific routes still win, its default
    // route is passed over for unmarked packets, and marked ones reach it in the end. Adding and
    // deleting build the same requests, so a deletion names exactly what was added.
    fib_rule_hdr header{};
    header.family = quint8(family);
    header.action = FR_ACT_TO_TBL;
    header.flags = FIB_RULE_INVERT;
    batch.add(type, flags, &header, sizeof header);
    batch.attribute(FRA_FWMARK, &table, sizeof table);
    // The mark and the table have the same number. It goes in an attribute because the header's
    // table field has only 8 bits.
    batch.attribute(FRA_TABLE, &table, sizeof table);
    fib_rule_hdr main{};
    main.family = quint8(family);
    main.action = FR_ACT_TO_TBL;
    main.table = RT_TABLE_MAIN;
    batch.add(type, flags, &main, sizeof main);
    const quint32 mainTable = RT_TABLE_MAIN;
    const quint32 none = 0;
    batch.attribute(FRA_TABLE, &mainTable, sizeof mainTable);
    batch.attribute(FRA_SUPPRESS_PREFIXLEN, &none, sizeof none);
}

}  // namespace

// Addresses first, then the link up, then routes, then policy rules: the kernel refuses a route
// over a device that is down, and the rules should not steer traffic into a table before it has
// its routes. Nothing is sent until everything is built, so an unreadable text returns with the
// system unchanged.
std::optional<SetupFailure> configureInterface(int index, const InterfaceSetup& setup)
{
    // One batch; what each request was, for the answer.
    NetlinkBatch batch;
    // Parallel to the batch's positions: each request added needs exactly one note, or a refusal
    // would be reported under the wrong text.
    QStringList what;
    QList<bool> isRoute;
    const auto note = [&](const QString& text, bool route) {
        what.append(text);
        isRoute.append(route);
    };
    for (const auto& text : setup.addresses) {
        const auto range = rangeOf(text, false);
        if (!range)
            return SetupFailure{QStringLiteral("address %1 unreadable").arg(text), {}};
        ifaddrmsg header{};
        header.ifa_family = quint8(range->family);
        header.ifa_prefixlen = quint8(range->prefix);
        header.ifa_index = quint32(index);
        batch.add(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, &header, sizeof header);
        // Both attributes hold the same address, as the interface has no separate peer address.
        batch.attribute(IFA_LOCAL, range->address.constData(), size_t(range->address.size()));
        batch.attribute(IFA_ADDRESS, range->address.constData(), size_t(range->address.size()));
        note(QStringLiteral("address ") + text, false);
    }
    // Positions below this number are addresses.
    const int addresses = int(what.size());
    {
        ifinfomsg header{};
        header.ifi_family = AF_UNSPEC;
        header.ifi_index = index;
        header.ifi_flags = IFF_UP;
        // The mask of flags to change: just the up flag, the others keep their state.
        header.ifi_change = IFF_UP;
        batch.add(RTM_NEWLINK, 0, &header, sizeof header);
        const quint32 mtu = quint32(setup.mtu);
        batch.attribute(IFLA_MTU, &mtu, sizeof mtu);
        note(QStringLiteral("link up, mtu ") + QString::number(setup.mtu), false);
    }
    QList<int> policyFamilies;
    const auto addRoute = [&](const QString& text, quint32 table) -> bool {
        const auto range = rangeOf(text, true);
        if (!range)
            return false;
        rtmsg header{};
        header.rtm_family = quint8(range->family);
        header.rtm_dst_len = quint8(range->prefix);
        // Numbers below 256 fit the header, such as main's 254. A table like 1000 is left
        // unspecified here and goes into RTA_TABLE below.
        header.rtm_table = table < 256 ? quint8(table) : quint8(RT_TABLE_UNSPEC);
        header.rtm_protocol = RTPROT_BOOT;
        header.rtm_scope = RT_SCOPE_LINK;
        header.rtm_type = RTN_UNICAST;
        // Exclusive: the kernel refuses where it would otherwise replace the machine's own route.
        batch.add(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, &header, sizeof header);
        // A default route has no destination attribute; its length of 0 says it all.
        if (range->prefix > 0)
            batch.attribute(RTA_DST, range->address.constData(), size_t(range->address.size()));
        if (table >= 256)
            batch.attribute(RTA_TABLE, &table, sizeof table);
        const quint32 device = quint32(index);
        batch.attribute(RTA_OIF, &device, sizeof device);
        note(text, true);
        // Routes outside the main table are found only through policy rules, so their families are
        // collected once each: two IPv4 ranges still give one pair of rules.
        if (table != RT_TABLE_MAIN && !policyFamilies.contains(range->family))
            policyFamilies.append(range->family);
        return true;
    };
    for (const auto& text : setup.routes) {
        if (!addRoute(text, RT_TABLE_MAIN))
            return SetupFailure{QStringLiteral("route %1 unreadable").arg(text), {}};
    }
    for (const auto& text : setup.tableRoutes) {
        // A table number of 0 means that there is no table to put the route in, and fails the same
        // way as an unreadable text.
        if (!setup.table || !addRoute(text, setup.table))
            return SetupFailure{QStringLiteral("route %1 unreadable").arg(text), {}};
    }
    // Positions from this number on are policy rules; the routes end just before it.
    const int rules = int(what.size());
    // Makes the order of the rules independent of the order of the routes.
    std::sort(policyFamilies.begin(), policyFamilies.end());
    for (const int family : policyFamilies) {
        addPolicyRules(batch, RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, family, setup.table);
        // Noted twice because addPolicyRules adds two requests.
        note(QStringLiteral("policy rule"), false);
        note(QStringLiteral("policy rule"), false);
    }
    // An address or a rule that is there already is as good as made.
    const auto refusals = batch.send([&](int position, int error) {
        // With two addresses, the link and three routes, `addresses` is 2 and `rules` is 6:
        // "exists" is accepted at positions 0, 1 and from 6 on, but not for a route at 3 to 5,
        // where the existing one may belong to the machine.
        return error == -EEXIST && (position < addresses || position >= rules);
    });
    if (refusals.isEmpty())
        return std::nullopt;
    // The earliest refusal is the one reported. Other requests of the batch may have been carried
    // out, and they are not undone here.
    const auto& first = refusals.first();
    const auto text = what.value(first.position);
    const auto log = QStringLiteral("%1: %2").arg(text, QString::fromLocal8Bit(std::strerror(-first.error)));
    // The second field is filled only for a route that exists already, so the caller can tell this
    // conflict, and its range, from other failures.
    if (first.error == -EEXIST && isRoute.value(first.position))
        return SetupFailure{log, text};
    return SetupFailure{log, {}};
}

// In `families` 6 means IPv6 and any other number IPv4. An empty list succeeds without sending
// anything. Each call deletes one pair of rules per family.
bool removePolicyRouting(quint32 table, const QList<int>& families)
{
    NetlinkBatch batch;
    for (const int family : families)
        addPolicyRules(batch, RTM_DELRULE, 0, family == 6 ? AF_INET6 : AF_INET, table);
    // A rule already gone is as good as removed.
    const auto refusals = batch.send([](int, int error) { return error == -ENOENT; });
    return refusals.isEmpty();
}

// Asks for one link by its index. None when the kernel says there is no such device; a failed
// send, a timeout or an answer without this link throws, so that "unknown" is not taken for
// "gone".
std::optional<LinkIdentity> linkByIndex(int index)
{
    const int descriptor = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (descriptor < 0)
        throw ProbeError(QStringLiteral("Не удалось проверить состояние туннеля"));
    struct {
        nlmsghdr header;
        ifinfomsg info;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof request.info);
    request.header.nlmsg_type = RTM_GETLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.info.ifi_family = AF_UNSPEC;
    request.info.ifi_index = index;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    alignas(nlmsghdr) char buffer[16 * 1024];
    // Stays -1 when the request could not be sent, which then ends in the same throw as a failed
    // read.
    ssize_t count = -1;
    if (::sendto(descriptor, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel)
        == ssize_t(request.header.nlmsg_len)) {
        timeval limit{2, 0};
        ::setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        do {
            count = ::recv(descriptor, buffer, sizeof buffer, 0);
        } while (count < 0 && errno == EINTR);
    }
    ::close(descriptor);
    if (count <= 0)
        throw ProbeError(QStringLiteral("Не удалось проверить состояние туннеля"));
    auto length = unsigned(count);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length); header = NLMSG_NEXT(header, length)) {
        if (header->nlmsg_type == NLMSG_ERROR) {
            const int error = static_cast<nlmsgerr*>(NLMSG_DATA(header))->error;
            if (error == -ENODEV)
                return std::nullopt;
            throw ProbeError(QStringLiteral("Не удалось проверить состояние туннеля"));
        }
        if (header->nlmsg_type != RTM_NEWLINK)
            continue;
        auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(header));
        if (info->ifi_index != index)
            continue;
        // A link without an alias sends no IFLA_IFALIAS, and the field keeps its initial value.
        LinkIdentity identity;
        int attributesLength = int(IFLA_PAYLOAD(header));
        for (auto* attribute = IFLA_RTA(info); RTA_OK(attribute, attributesLength);
             attribute = RTA_NEXT(attribute, attributesLength)) {
            const auto* text = static_cast<const char*>(RTA_DATA(attribute));
            const auto value = QString::fromLatin1(text, qsizetype(::strnlen(text, RTA_PAYLOAD(attribute))));
            if (attribute->rta_type == IFLA_IFNAME)
                identity.name = value;
            else if (attribute->rta_type == IFLA_IFALIAS)
                identity.alias = value;
        }
        return identity;
    }
    throw ProbeError(QStringLiteral("Не удалось проверить состояние туннеля"));
}

// Without NLM_F_CREATE this message can only change an existing link. Flags and change mask are
// both 0, so its up or down state is left alone. The text goes out as Latin-1, the encoding in
// which linkByIndex reads it back.
bool setInterfaceAlias(int index, const QString& alias)
{
    ifinfomsg header{};
    header.ifi_family = AF_UNSPEC;
    header.ifi_index = index;
    NetlinkBatch request;
    request.add(RTM_NEWLINK, 0, &header, sizeof header);
    const auto text = alias.toLatin1();
    request.attribute(IFLA_IFALIAS, text.constData(), size_t(text.size()));
    return request.sendOne() == 0;
}

bool deleteInterfaceByIndex(int index)
{
    ifinfomsg header{};
    header.ifi_family = AF_UNSPEC;
    header.ifi_index = index;
    NetlinkBatch request;
    // Addressed by index, so an interface that has since taken the same name is not hit.
    request.add(RTM_DELLINK, 0, &header, sizeof header);
    const int error = request.sendOne();
    // A device that no longer exists is the wanted result, so this error counts as success.
    return error == 0 || error == -ENODEV;
}

}  // namespace vant::tunneld
