#include "link_monitor.h"

#include "tunnel_backend.h"

#include <QHostAddress>
#include <QSocketNotifier>
#include <QtEndian>

#include <cerrno>
#include <cstring>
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
    if (_descriptor >= 0)
        ::close(_descriptor);
}

std::optional<QString> LinkMonitor::open()
{
    _descriptor = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (_descriptor < 0)
        return QStringLiteral("no link notifications: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK;
    if (::bind(_descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const auto error = errno;
        ::close(_descriptor);
        _descriptor = -1;
        return QStringLiteral("no link notifications: %1").arg(QString::fromLocal8Bit(std::strerror(error)));
    }
    _notifier = new QSocketNotifier(_descriptor, QSocketNotifier::Read, this);
    QObject::connect(_notifier, &QSocketNotifier::activated, this, &LinkMonitor::_onReadable);
    return std::nullopt;
}

namespace {

QString attributeText(const rtattr* attribute)
{
    const auto* text = static_cast<const char*>(RTA_DATA(attribute));
    return QString::fromLatin1(text, qsizetype(::strnlen(text, RTA_PAYLOAD(attribute))));
}

QString interfaceNameOf(int index)
{
    char name[IF_NAMESIZE] = {};
    return index > 0 && ::if_indextoname(unsigned(index), name) ? QString::fromLatin1(name) : QString();
}

// Runs a dump request (RTM_GETROUTE, RTM_GETADDR) and hands every message of the answer to
// `each`; false when the whole answer did not come (bounded by 2 s per read).
bool dump(quint16 type, const std::function<void(const nlmsghdr*)>& each)
{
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
    request.message.rtgen_family = AF_UNSPEC;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    bool done = false;
    if (::sendto(descriptor, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel)
        == ssize_t(request.header.nlmsg_len)) {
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
            auto length = unsigned(count);
            for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length);
                 header = NLMSG_NEXT(header, length)) {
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

const int uplinkGroups[] = {RTNLGRP_IPV4_IFADDR, RTNLGRP_IPV6_IFADDR, RTNLGRP_IPV4_ROUTE, RTNLGRP_IPV6_ROUTE};

}  // namespace

void LinkMonitor::watchUplink(bool on, std::function<bool(const QString&)> ignored)
{
    if (_descriptor < 0 || on == _watchingUplink)
        return;
    _watchingUplink = on;
    _ignored = std::move(ignored);
    // Joined only while a tunnel is up: otherwise the uplink's comings and goings wake nobody.
    for (const int group : uplinkGroups)
        ::setsockopt(_descriptor, SOL_NETLINK, on ? NETLINK_ADD_MEMBERSHIP : NETLINK_DROP_MEMBERSHIP, &group, sizeof group);
    _defaultRoutes.clear();
    _addresses.clear();
    if (on && !_snapshot())
        qWarning("tunneld: the routes and addresses could not be read; uplink changes count from the next one");
}

bool LinkMonitor::_ignoredIndex(int index) const
{
    if (!_ignored)
        return false;
    const auto name = interfaceNameOf(index);
    return !name.isEmpty() && _ignored(name);
}

QSet<int> LinkMonitor::_uplinks() const
{
    QSet<int> indexes;
    for (const auto& route : _defaultRoutes)
        indexes.insert(route.section(QLatin1Char(' '), 1, 1).toInt());
    return indexes;
}

bool LinkMonitor::_snapshot()
{
    const bool routes = dump(RTM_GETROUTE, [this](const nlmsghdr* header) { _onRoute(header); });
    const bool addresses = dump(RTM_GETADDR, [this](const nlmsghdr* header) { _onAddress(header); });
    return routes && addresses;
}

bool LinkMonitor::_onRoute(const nlmsghdr* header)
{
    if (header->nlmsg_type != RTM_NEWROUTE && header->nlmsg_type != RTM_DELROUTE)
        return false;
    const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(header));
    if ((route->rtm_family != AF_INET && route->rtm_family != AF_INET6) || route->rtm_dst_len != 0
        || route->rtm_type != RTN_UNICAST)
        return false;
    quint32 table = route->rtm_table;
    int device = 0;
    quint32 metric = 0;
    QByteArray gateway;
    int length = int(RTM_PAYLOAD(header));
    for (auto* attribute = RTM_RTA(route); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
        const auto* data = RTA_DATA(attribute);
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
    if (header->nlmsg_type == RTM_NEWROUTE) {
        if (_defaultRoutes.contains(key))
            return false;
        _defaultRoutes.insert(key);
        return true;
    }
    return _defaultRoutes.remove(key);
}

bool LinkMonitor::_onAddress(const nlmsghdr* header)
{
    if (header->nlmsg_type != RTM_NEWADDR && header->nlmsg_type != RTM_DELADDR)
        return false;
    const auto* address = static_cast<const ifaddrmsg*>(NLMSG_DATA(header));
    // Link-local and host addresses carry no tunnel's traffic.
    if (address->ifa_scope != RT_SCOPE_UNIVERSE)
        return false;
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
    if (header->nlmsg_type == RTM_NEWADDR)
        _addresses.insert(key);
    else
        _addresses.remove(key);
    return changed && _uplinks().contains(index) && !_ignoredIndex(index);
}

void LinkMonitor::_onReadable()
{
    alignas(nlmsghdr) char buffer[32 * 1024];
    bool uplinkMoved = false;
    for (;;) {
        const auto count = ::recv(_descriptor, buffer, sizeof buffer, MSG_DONTWAIT);
        if (count < 0) {
            if (errno == ENOBUFS) {
                emit overflowed();
                if (_watchingUplink) {
                    // What was lost is not known: look again, and count it as a change when it is one.
                    const auto routes = _defaultRoutes;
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
            if (_watchingUplink && (_onRoute(header) || _onAddress(header))) {
                uplinkMoved = true;
                continue;
            }
            if (header->nlmsg_type != RTM_DELLINK && header->nlmsg_type != RTM_NEWLINK)
                continue;
            auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(header));
            int attributesLength = int(IFLA_PAYLOAD(header));
            for (auto* attribute = IFLA_RTA(info); RTA_OK(attribute, attributesLength);
                 attribute = RTA_NEXT(attribute, attributesLength)) {
                if (attribute->rta_type != IFLA_IFNAME)
                    continue;
                const auto name = attributeText(attribute);
                if (header->nlmsg_type == RTM_DELLINK) {
                    emit removed(name);
                } else if (!(info->ifi_flags & IFF_UP)) {
                    // Notifications come late: only a link that is still down now counts.
                    try {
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
    if (name.size() >= IFNAMSIZ)
        return std::nullopt;
    const int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        throw ProbeError(QStringLiteral("Не удалось проверить состояние туннеля"));
    ifreq request{};
    std::memcpy(request.ifr_name, name.constData(), size_t(name.size()));
    const int result = ::ioctl(probe, question, &request);
    const int error = errno;
    ::close(probe);
    if (result == 0)
        return request;
    if (error == ENODEV)
        return std::nullopt;
    throw ProbeError(QStringLiteral("Не удалось проверить состояние туннеля"));
}

}  // namespace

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

// One rtnetlink request and its acknowledgement, on a socket of its own.
class RouteRequest {
public:
    RouteRequest(quint16 type, quint16 flags, const void* header, size_t headerSize)
    {
        _bytes.resize(NLMSG_LENGTH(headerSize));
        auto* message = reinterpret_cast<nlmsghdr*>(_bytes.data());
        message->nlmsg_type = type;
        message->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
        message->nlmsg_seq = 1;
        std::memcpy(NLMSG_DATA(message), header, headerSize);
    }

    void attribute(quint16 type, const void* data, size_t size)
    {
        const auto offset = NLMSG_ALIGN(_bytes.size());
        _bytes.resize(offset + RTA_SPACE(size));
        auto* rta = reinterpret_cast<rtattr*>(_bytes.data() + offset);
        rta->rta_type = type;
        rta->rta_len = quint16(RTA_LENGTH(size));
        std::memcpy(RTA_DATA(rta), data, size);
    }

    // 0 when the kernel did it, else its negative error number.
    int send()
    {
        reinterpret_cast<nlmsghdr*>(_bytes.data())->nlmsg_len = quint32(_bytes.size());
        const int descriptor = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (descriptor < 0)
            return -errno;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        int result = -EIO;
        if (::sendto(descriptor, _bytes.constData(), size_t(_bytes.size()), 0, reinterpret_cast<sockaddr*>(&kernel),
                     sizeof kernel) == ssize_t(_bytes.size())) {
            // The kernel answers with an error message whose code is 0 on success.
            alignas(nlmsghdr) char buffer[4096];
            timeval limit{2, 0};
            ::setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            ssize_t count = 0;
            do {
                count = ::recv(descriptor, buffer, sizeof buffer, 0);
            } while (count < 0 && errno == EINTR);
            result = count < 0 ? -errno : -EIO;
            auto length = count > 0 ? unsigned(count) : 0U;
            for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length);
                 header = NLMSG_NEXT(header, length)) {
                if (header->nlmsg_type == NLMSG_ERROR && header->nlmsg_seq == 1) {
                    result = static_cast<nlmsgerr*>(NLMSG_DATA(header))->error;
                    break;
                }
            }
        }
        ::close(descriptor);
        return result;
    }

private:
    QByteArray _bytes;
};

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

QString refusal(const char* what, const QString& value, int error)
{
    return QStringLiteral("%1 %2: %3").arg(QLatin1String(what), value, QString::fromLocal8Bit(std::strerror(-error)));
}

}  // namespace

std::optional<SetupFailure> configureInterface(int index, const InterfaceSetup& setup)
{
    for (const auto& text : setup.addresses) {
        const auto range = rangeOf(text, false);
        if (!range)
            return SetupFailure{QStringLiteral("address %1 unreadable").arg(text), {}};
        ifaddrmsg header{};
        header.ifa_family = quint8(range->family);
        header.ifa_prefixlen = quint8(range->prefix);
        header.ifa_index = quint32(index);
        RouteRequest request(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, &header, sizeof header);
        request.attribute(IFA_LOCAL, range->address.constData(), size_t(range->address.size()));
        request.attribute(IFA_ADDRESS, range->address.constData(), size_t(range->address.size()));
        const int error = request.send();
        if (error != 0 && error != -EEXIST)
            return SetupFailure{refusal("address", text, error), {}};
    }
    {
        ifinfomsg header{};
        header.ifi_family = AF_UNSPEC;
        header.ifi_index = index;
        header.ifi_flags = IFF_UP;
        header.ifi_change = IFF_UP;
        RouteRequest request(RTM_NEWLINK, 0, &header, sizeof header);
        const quint32 mtu = quint32(setup.mtu);
        request.attribute(IFLA_MTU, &mtu, sizeof mtu);
        const int error = request.send();
        if (error != 0)
            return SetupFailure{refusal("link up, mtu", QString::number(setup.mtu), error), {}};
    }
    for (const auto& text : setup.routes) {
        const auto range = rangeOf(text, true);
        if (!range)
            return SetupFailure{QStringLiteral("route %1 unreadable").arg(text), {}};
        rtmsg header{};
        header.rtm_family = quint8(range->family);
        header.rtm_dst_len = quint8(range->prefix);
        header.rtm_table = RT_TABLE_MAIN;
        header.rtm_protocol = RTPROT_BOOT;
        header.rtm_scope = RT_SCOPE_LINK;
        header.rtm_type = RTN_UNICAST;
        // Exclusive: the kernel refuses where it would otherwise replace the machine's own route.
        RouteRequest request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, &header, sizeof header);
        if (range->prefix > 0)
            request.attribute(RTA_DST, range->address.constData(), size_t(range->address.size()));
        const quint32 device = quint32(index);
        request.attribute(RTA_OIF, &device, sizeof device);
        const int error = request.send();
        if (error == -EEXIST)
            return SetupFailure{refusal("route", text, error), text};
        if (error != 0)
            return SetupFailure{refusal("route", text, error), {}};
    }
    return std::nullopt;
}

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

bool setInterfaceAlias(int index, const QString& alias)
{
    ifinfomsg header{};
    header.ifi_family = AF_UNSPEC;
    header.ifi_index = index;
    RouteRequest request(RTM_NEWLINK, 0, &header, sizeof header);
    const auto text = alias.toLatin1();
    request.attribute(IFLA_IFALIAS, text.constData(), size_t(text.size()));
    return request.send() == 0;
}

bool deleteInterfaceByIndex(int index)
{
    ifinfomsg header{};
    header.ifi_family = AF_UNSPEC;
    header.ifi_index = index;
    const int error = RouteRequest(RTM_DELLINK, 0, &header, sizeof header).send();
    return error == 0 || error == -ENODEV;
}

}  // namespace vant::tunneld
