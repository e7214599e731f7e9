#include "link_monitor.h"

#include "tunnel_backend.h"

#include <QSocketNotifier>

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

bool deleteInterfaceByIndex(int index)
{
    const int descriptor = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (descriptor < 0)
        return false;
    struct {
        nlmsghdr header;
        ifinfomsg info;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    request.header.nlmsg_type = RTM_DELLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    request.header.nlmsg_seq = 1;
    request.info.ifi_family = AF_UNSPEC;
    request.info.ifi_index = index;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    bool done = false;
    if (::sendto(descriptor, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) == ssize_t(request.header.nlmsg_len)) {
        // The kernel answers with an acknowledgement: an error message whose code is 0 on success.
        alignas(nlmsghdr) char buffer[4096];
        timeval limit{2, 0};
        ::setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ssize_t count = 0;
        do {
            count = ::recv(descriptor, buffer, sizeof buffer, 0);
        } while (count < 0 && errno == EINTR);
        auto length = count > 0 ? unsigned(count) : 0U;
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length);
             header = NLMSG_NEXT(header, length)) {
            if (header->nlmsg_type != NLMSG_ERROR || header->nlmsg_seq != 1)
                continue;
            const int error = static_cast<nlmsgerr*>(NLMSG_DATA(header))->error;
            done = error == 0 || error == -ENODEV;
            break;
        }
    }
    ::close(descriptor);
    return done;
}

}  // namespace vant::tunneld
