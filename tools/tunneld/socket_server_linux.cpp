/*
 * Serves a Unix stream socket on the Qt event loop: one class listens and hands out accepted
 * descriptors, the other carries the bytes of one connection. Incoming bytes go out as signals in
 * whatever pieces they arrive. Outgoing bytes pass through one queue, sent at once as far as the
 * system takes it and the rest from the write notifier. A descriptor of -1 means closed, and it is
 * set before `closed` is emitted, so slots and the destructor see the final state.
 */
#include "socket_server.h"

#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <utility>

namespace vant::tunneld {

namespace {

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

int openReserve()
{
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// Closes a connection so that the peer reads all that was sent to it, then the end: what the
// peer sent and nobody read would turn the close into a reset (ECONNRESET) instead.
void closeGracefully(int descriptor)
{
    ::shutdown(descriptor, SHUT_WR);
    char buffer[4096];
    // Bounded to 64 reads of 4096 bytes, 256 KiB in all, so a peer that keeps sending cannot hold
    // up the event loop here.
    for (int round = 0; round < 64 && ::recv(descriptor, buffer, sizeof buffer, MSG_DONTWAIT) > 0; ++round) {
    }
    ::close(descriptor);
}

}  // namespace

LocalConnection::LocalConnection(int descriptor, qsizetype maxPendingOutput, QObject* parent)
    : QObject(parent), _descriptor(descriptor), _maxPendingOutput(maxPendingOutput)
{
    _readNotifier = new QSocketNotifier(_descriptor, QSocketNotifier::Read, this);
    _writeNotifier = new QSocketNotifier(_descriptor, QSocketNotifier::Write, this);
    // A socket with room is writable all the time, so this notifier is on only while queued bytes
    // wait for room.
    _writeNotifier->setEnabled(false);
    QObject::connect(_readNotifier, &QSocketNotifier::activated, this, &LocalConnection::_onReadable);
    QObject::connect(_writeNotifier, &QSocketNotifier::activated, this, &LocalConnection::_flush);
}

LocalConnection::~LocalConnection()
{
    if (_descriptor >= 0)
        ::close(_descriptor);
}

void LocalConnection::_onReadable()
{
    char buffer[16 * 1024];
    const auto count = ::recv(_descriptor, buffer, sizeof buffer, MSG_DONTWAIT);
    if (count > 0) {
        // Nothing of the object is touched after the signal, since a slot may have closed the
        // connection.
        emit received(QByteArray(buffer, count));
        return;
    }
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    // A socket at its end stays readable, so the notifier must go off or it would fire without
    // pause.
    if (count == 0) {
        // The peer closed its write side: no more requests, but it may still read.
        _readNotifier->setEnabled(false);
        _readFinished = true;
        emit inputEnded();
        return;
    }
    abort();
}

void LocalConnection::write(const QByteArray& bytes)
{
    if (_descriptor < 0)
        return;
    // The sum counts before anything is sent: with a limit of 1000 and 900 pending, 100 more bytes
    // pass and 101 drop the peer. A single write over the limit does so even on an empty queue,
    // and `closed` then comes from inside this call.
    if (_output.size() + bytes.size() > _maxPendingOutput) {
        qWarning("tunneld: dropped a client that does not read its replies");
        abort();
        return;
    }
    _output.append(bytes);
    _flush();
}

void LocalConnection::_flush()
{
    while (_descriptor >= 0 && !_output.isEmpty()) {
        // The send may take part of the queue; the rest is tried again until the system has no
        // room. MSG_NOSIGNAL turns a vanished peer into an error, which ends in abort() below,
        // rather than a SIGPIPE.
        const auto count = ::send(_descriptor, _output.constData(), size_t(_output.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (count > 0) {
            _output.remove(0, count);
            continue;
        }
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            _writeNotifier->setEnabled(true);
            return;
        }
        abort();
        return;
    }
    if (_descriptor < 0)
        return;
    _writeNotifier->setEnabled(false);
    if (_closeWhenFlushed) {
        _readNotifier->setEnabled(false);
        closeGracefully(std::exchange(_descriptor, -1));
        emit closed();
    }
}

void LocalConnection::closeWhenFlushed()
{
    // With an empty queue the close, and `closed` with it, happen inside this call.
    _closeWhenFlushed = true;
    _flush();
}

void LocalConnection::abort()
{
    // This test keeps `closed` to a single emission when abort() is called again.
    if (_descriptor < 0)
        return;
    // The notifiers go off before the close, because the system may give the same number to the
    // next descriptor opened.
    _readNotifier->setEnabled(false);
    _writeNotifier->setEnabled(false);
    ::close(_descriptor);
    _descriptor = -1;
    _output.clear();
    emit closed();
}

LocalServer::LocalServer(QObject* parent) : QObject(parent) {}

LocalServer::~LocalServer()
{
    if (_descriptor >= 0) {
        ::close(_descriptor);
        // Only our own socket file goes, not one that replaced it.
        struct stat info {};
        if (::lstat(QFile::encodeName(_path).constData(), &info) == 0 && info.st_ino == _inode)
            ::unlink(QFile::encodeName(_path).constData());
    }
    if (_reserve >= 0)
        ::close(_reserve);
}

std::optional<QString> LocalServer::listen(const QString& path)
{
    const auto file = QFile::encodeName(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The limit is in encoded bytes, and `>=` keeps one for the terminating zero: of the 108 bytes
    // Linux has here, a path may fill 107.
    if (size_t(file.size()) >= sizeof address.sun_path)
        return QStringLiteral("socket path too long: %1").arg(path);
    std::memcpy(address.sun_path, file.constData(), size_t(file.size()));

    _descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (_descriptor < 0)
        return QStringLiteral("cannot create a socket: %1").arg(systemError(errno));
    struct stat info {};
    // bind() fails on an existing file even when nobody listens on it, so a leftover socket has to
    // go first.
    if (::lstat(file.constData(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode))
            return QStringLiteral("%1 exists and is not a socket").arg(path);
        ::unlink(file.constData());  // stale, left by a helper that was killed
    }
    if (::bind(_descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return QStringLiteral("cannot listen on %1: %2").arg(path, systemError(errno));
    if (::listen(_descriptor, 64) != 0)
        return QStringLiteral("cannot listen on %1: %2").arg(path, systemError(errno));
    if (::lstat(file.constData(), &info) != 0)
        return QStringLiteral("the socket %1 vanished").arg(path);
    _path = path;
    // The inode identifies the file that bind() just made; a later file under the same path is
    // told apart by it.
    _inode = info.st_ino;
    _reserve = openReserve();

    _notifier = new QSocketNotifier(_descriptor, QSocketNotifier::Read, this);
    QObject::connect(_notifier, &QSocketNotifier::activated, this, &LocalServer::_onAcceptable);
    // Somebody removing or replacing the socket file makes the helper unreachable.
    _watcher = new QFileSystemWatcher(QStringList{QFileInfo(path).absolutePath()}, this);
    // The directory also tells of changes to other files in it, so the slot has to look at the
    // socket file itself.
    QObject::connect(_watcher, &QFileSystemWatcher::directoryChanged, this, &LocalServer::_checkSocketFile);
    return std::nullopt;
}

void LocalServer::_checkSocketFile()
{
    struct stat info {};
    if (::lstat(QFile::encodeName(_path).constData(), &info) != 0 || info.st_ino != _inode)
        emit lost(QStringLiteral("the socket file %1 was removed or replaced").arg(_path));
}

void LocalServer::_onAcceptable()
{
    bool shedding = false;
    // The bound returns control to the event loop during a flood; peers still waiting keep the
    // socket readable and wake the notifier again.
    for (int round = 0; round < 64; ++round) {
        const int peer = ::accept4(_descriptor, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (peer >= 0) {
            emit accepted(peer);
            continue;
        }
        const int error = errno;
        switch (error) {
        case EAGAIN:
#if EAGAIN != EWOULDBLOCK
        case EWOULDBLOCK:
#endif
            return;
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
            continue;
        case EMFILE:
        case ENFILE: {
            // No descriptor left: give up the spare one, take the waiting peer and close it,
            // so that it learns at once and the queue does not stay full.
            if (!std::exchange(shedding, true))
                qWarning("tunneld: out of file descriptors; shedding connections");
            // With 1024 descriptors allowed and all in use, closing the spare leaves 1023, the
            // shed peer takes the last one, and closing that peer makes room for a new spare.
            if (_reserve >= 0) {
                ::close(_reserve);
                _reserve = -1;
                const int shed = ::accept4(_descriptor, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (shed >= 0) {
                    // The refusal is the protocol's answer, as for any connection turned away.
                    [[maybe_unused]] const auto sent =
                        ::send(shed, _refusal.constData(), size_t(_refusal.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
                    closeGracefully(shed);
                }
                _reserve = openReserve();
                continue;
            }
            _reserve = openReserve();
            [[fallthrough]];
        }
        case ENOBUFS:
        case ENOMEM:
            // Try again a little later rather than spin.
            _notifier->setEnabled(false);
            QTimer::singleShot(100, this, [this] {
                if (_notifier)
                    _notifier->setEnabled(true);
            });
            return;
        default:
            _notifier->setEnabled(false);
            emit lost(QStringLiteral("accept failed: %1").arg(systemError(error)));
            return;
        }
    }
}

std::optional<unsigned> peerUserId(int descriptor)
{
    // Linux records these when the peer connects, so a later change of user on its side does not
    // show.
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return std::nullopt;
    return credentials.uid;
}

int descriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 1024;
    return int(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
}

}  // namespace vant::tunneld
