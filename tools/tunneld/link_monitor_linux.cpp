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

void LinkMonitor::_onReadable()
{
    alignas(nlmsghdr) char buffer[32 * 1024];
    for (;;) {
        const auto count = ::recv(_descriptor, buffer, sizeof buffer, MSG_DONTWAIT);
        if (count < 0) {
            if (errno == ENOBUFS)
                emit overflowed();
            if (errno == EINTR || errno == ENOBUFS)
                continue;
            return;  // EAGAIN: all read
        }
        auto length = unsigned(count);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length);
             header = NLMSG_NEXT(header, length)) {
            if (header->nlmsg_type != RTM_DELLINK)
                continue;
            auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(header));
            int attributesLength = int(IFLA_PAYLOAD(header));
            for (auto* attribute = IFLA_RTA(info); RTA_OK(attribute, attributesLength);
                 attribute = RTA_NEXT(attribute, attributesLength)) {
                if (attribute->rta_type == IFLA_IFNAME) {
                    const auto* name = static_cast<const char*>(RTA_DATA(attribute));
                    emit removed(QString::fromLatin1(name, qsizetype(::strnlen(name, RTA_PAYLOAD(attribute)))));
                }
            }
        }
    }
}

std::optional<int> interfaceIndex(const QString& interfaceName)
{
    const auto name = interfaceName.toLatin1();
    if (name.size() >= IFNAMSIZ)
        return std::nullopt;
    const int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        throw ProbeError(QStringLiteral("Не удалось проверить состояние туннеля"));
    ifreq request{};
    std::memcpy(request.ifr_name, name.constData(), size_t(name.size()));
    const int result = ::ioctl(probe, SIOCGIFINDEX, &request);
    const int error = errno;
    ::close(probe);
    if (result == 0)
        return request.ifr_ifindex;
    if (error == ENODEV)
        return std::nullopt;
    throw ProbeError(QStringLiteral("Не удалось проверить состояние туннеля"));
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
