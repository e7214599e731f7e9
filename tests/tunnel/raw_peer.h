#pragma once

// A connection to the helper's socket as a plain socket, for what the client's channel never
// does (half-closing, never reading, flooding).

#include "platform/tunnel_protocol.h"
#include "support/await.h"

#include <QByteArray>
#include <QFile>
#include <QJsonObject>
#include <QString>

#include <cerrno>
#include <cstring>
#include <functional>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vant::test {

// A connection as a plain socket, for what the client's channel never does.
struct RawPeer {
    explicit RawPeer(const QString& socketPath)
    {
        // Never blocks: a full queue of waiting connections fails here instead of hanging.
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const auto path = QFile::encodeName(socketPath);
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~RawPeer()
    {
        if (fd >= 0)
            ::close(fd);
    }
    bool send(QByteArray bytes) const
    {
        vant::test::spinUntil([&] {
            const auto count = ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
            if (count > 0)
                bytes.remove(0, count);
            return bytes.isEmpty() || (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        });
        return bytes.isEmpty();
    }
    // What arrives while the helper runs, until the end of the stream or `enough` says so.
    QByteArray receive(const std::function<bool(const QByteArray&)>& enough = {},
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) const
    {
        QByteArray all;
        bool ended = false;
        vant::test::spinUntil(
            [&] {
                char buffer[4096];
                for (;;) {
                    const auto count = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
                    if (count > 0) {
                        all.append(buffer, count);
                        continue;
                    }
                    ended = count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
                    if (count < 0 && ended)
                        endError = errno;
                    break;
                }
                return ended || (enough && enough(all));
            },
            limit);
        return all;
    }
    // True once the helper has closed the connection.
    bool closedByHelper(std::chrono::milliseconds limit = std::chrono::seconds(5)) const
    {
        bool closed = false;
        vant::test::spinUntil(
            [&] {
                char buffer[4096];
                const auto count = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
                closed = count == 0 || (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
                if (count < 0 && closed)
                    endError = errno;
                return closed;
            },
            limit);
        return closed;
    }
    int fd = -1;
    // How the stream ended when it ended in an error (ECONNRESET...), else 0.
    mutable int endError = 0;
};

inline QByteArray request(qint64 id, const QString& method)
{
    return tunnelwire::encodeRequest(id, method, QJsonValue::Null);
}

inline QByteArray initializeRequest(qint64 id, const QString& interfaceName = QStringLiteral("zavo0"))
{
    return tunnelwire::encodeRequest(id, QStringLiteral("initialize"),
                                     QJsonObject{{"localizedDescription", interfaceName}, {"vpnName", "VANT"}});
}

}  // namespace vant::test
