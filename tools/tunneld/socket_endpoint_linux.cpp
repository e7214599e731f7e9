/*
 * Serves peers on a Unix stream socket without blocking, driven by Qt's socket notifiers.
 * SocketEndpoint::listen() binds the path and remembers the file's inode; _onAcceptable() then
 * wraps waiting peers in a SocketConnection, with the identity the kernel reports, and hands them
 * on through accepted(). A connection passes input on through received() and queues output in
 * `_output`, which _flush() drains until the kernel's buffer is full and the write notifier takes
 * over. A `_descriptor` of -1 means closed, and it is set before closed() is emitted.
 */
#include "socket_endpoint_linux.h"

#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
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

// The file does not matter, only the descriptor slot it occupies. A failed open gives -1, which
// the callers take as having no spare.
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
    // Bounded to 64 reads of 4096 bytes, 256 KiB in all, so that a peer that keeps sending cannot
    // hold up the event loop.
    for (int round = 0; round < 64 && ::recv(descriptor, buffer, sizeof buffer, MSG_DONTWAIT) > 0; ++round) {
    }
    ::close(descriptor);
}

// Gives the socket its final access: mode 0660 and the group, or 0600 without one.
std::optional<QString> restrictSocket(const QString& path, const std::optional<QString>& groupId)
{
    const auto file = QFile::encodeName(path);
    if (groupId) {
        bool numeric = false;
        const auto group = groupId->toUInt(&numeric);
        if (!numeric)
            return QStringLiteral("%1 is not a group id").arg(*groupId);
        // The owner stays as it is (-1). The group comes before the mode, so that 0660 opens the
        // file to the intended group and not to the one it was created with.
        if (::chown(file.constData(), uid_t(-1), gid_t(group)) != 0)
            return QStringLiteral("cannot give %1 to group %2: %3").arg(path, *groupId, systemError(errno));
        if (::chmod(file.constData(), 0660) != 0)
            return QStringLiteral("cannot set the mode of %1").arg(path);
    } else if (::chmod(file.constData(), 0600) != 0) {
        return QStringLiteral("cannot set the mode of %1").arg(path);
    }
    return std::nullopt;
}

}  // namespace

SocketConnection::SocketConnection(int descriptor, PeerIdentity peer, qsizetype maxPendingOutput, QObject* parent)
    : PeerConnection(parent), _descriptor(descriptor), _peer(std::move(peer)), _maxPendingOutput(maxPendingOutput)
{
    _readNotifier = new QSocketNotifier(_descriptor, QSocketNotifier::Read, this);
    _writeNotifier = new QSocketNotifier(_descriptor, QSocketNotifier::Write, this);
    // An idle socket is nearly always writable, so this notifier would fire without end; _flush()
    // switches it on only while output is stuck.
    _writeNotifier->setEnabled(false);
    QObject::connect(_readNotifier, &QSocketNotifier::activated, this, &SocketConnection::_onReadable);
    QObject::connect(_writeNotifier, &QSocketNotifier::activated, this, &SocketConnection::_flush);
}

SocketConnection::~SocketConnection()
{
    if (_descriptor >= 0)
        ::close(_descriptor);
}

void SocketConnection::_onReadable()
{
    char buffer[16 * 1024];
    // One read per activation: the notifier fires again while data is left. 40000 waiting bytes
    // arrive as 16384, 16384 and 7232, so a receiver must not take one signal for one message.
    const auto count = ::recv(_descriptor, buffer, sizeof buffer, MSG_DONTWAIT);
    if (count > 0) {
        emit received(QByteArray(buffer, count));
        return;
    }
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    // A socket at its end stays readable, so the notifier has to go off or it would fire forever.
    // The descriptor stays open for replies still to come.
    if (count == 0) {
        // The peer closed its write side: no more requests, but it may still read.
        _readNotifier->setEnabled(false);
        _readFinished = true;
        emit inputEnded();
        return;
    }
    abort();
}

void SocketConnection::write(const QByteArray& bytes)
{
    if (_descriptor < 0)
        return;
    // The limit covers the backlog and the new bytes together. With a limit of 100 and 90 waiting,
    // 10 more are taken, while 11 drop the connection and its backlog.
    if (_output.size() + bytes.size() > _maxPendingOutput) {
        qWarning("tunneld: dropped a client that does not read its replies");
        abort();
        return;
    }
    _output.append(bytes);
    // Sends at once where possible, so closed() may be emitted before write() returns.
    _flush();
}

void SocketConnection::_flush()
{
    while (_descriptor >= 0 && !_output.isEmpty()) {
        // MSG_NOSIGNAL turns a write to a vanished peer into an error handled below; SIGPIPE would
        // by default end the whole helper.
        const auto count = ::send(_descriptor, _output.constData(), size_t(_output.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (count > 0) {
            // The kernel may take only part of the buffer; the rest stays in front for the next
            // round.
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
    // A call on a connection already closed ends here, without a second closed().
    if (_descriptor < 0)
        return;
    _writeNotifier->setEnabled(false);
    if (_closeWhenFlushed) {
        _readNotifier->setEnabled(false);
        // The member becomes -1 before the close, so the destructor cannot close a number that the
        // system may have given out again.
        closeGracefully(std::exchange(_descriptor, -1));
        emit closed();
    }
}

void SocketConnection::closeWhenFlushed()
{
    // With nothing pending the connection closes within this call; otherwise the _flush() that
    // empties the buffer closes it.
    _closeWhenFlushed = true;
    _flush();
}

void SocketConnection::abort()
{
    // Makes repeated calls harmless and keeps closed() to one emission per connection.
    if (_descriptor < 0)
        return;
    _readNotifier->setEnabled(false);
    _writeNotifier->setEnabled(false);
    ::close(_descriptor);
    _descriptor = -1;
    _output.clear();
    emit closed();
}

SocketEndpoint::SocketEndpoint(qsizetype maxPendingOutput, QObject* parent)
    : ListeningEndpoint(parent), _maxPendingOutput(maxPendingOutput)
{
}

SocketEndpoint::~SocketEndpoint()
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

std::optional<QString> SocketEndpoint::listen(const QString& path, const std::optional<QString>& groupId)
{
    const auto file = QFile::encodeName(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Counted in encoded bytes, with one kept for the terminating zero: Linux has 108 bytes here,
    // so 107 is the longest path. The zeroed structure supplies the terminator.
    if (size_t(file.size()) >= sizeof address.sun_path)
        return QStringLiteral("socket path too long: %1").arg(path);
    std::memcpy(address.sun_path, file.constData(), size_t(file.size()));

    _descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (_descriptor < 0)
        return QStringLiteral("cannot create a socket: %1").arg(systemError(errno));
    struct stat info {};
    // bind() fails on a name that exists, so an old socket has to go first. lstat() does not
    // follow links: a symbolic link counts as something else and is left alone.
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
    // Known only after bind() has created the file. _checkSocketFile() and the destructor compare
    // against it to recognise this socket's own file.
    _inode = info.st_ino;
    _reserve = openReserve();

    _notifier = new QSocketNotifier(_descriptor, QSocketNotifier::Read, this);
    QObject::connect(_notifier, &QSocketNotifier::activated, this, &SocketEndpoint::_onAcceptable);
    // Somebody removing or replacing the socket file makes the helper unreachable.
    _watcher = new QFileSystemWatcher(QStringList{QFileInfo(path).absolutePath()}, this);
    QObject::connect(_watcher, &QFileSystemWatcher::directoryChanged, this, &SocketEndpoint::_checkSocketFile);
    return restrictSocket(path, groupId);
}

void SocketEndpoint::_checkSocketFile()
{
    struct stat info {};
    // The watcher reports changes to the whole directory, so unrelated files lead here too; the
    // inode sorts them out.
    if (::lstat(QFile::encodeName(_path).constData(), &info) != 0 || info.st_ino != _inode)
        emit lost(QStringLiteral("the socket file %1 was removed or replaced").arg(_path));
}

void SocketEndpoint::_onAcceptable()
{
    bool shedding = false;
    // At most 64 rounds per activation, so that a rush of peers leaves the event loop time for
    // open connections; those still queued make the notifier fire again.
    for (int round = 0; round < 64; ++round) {
        const int peer = ::accept4(_descriptor, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (peer >= 0) {
            // Created without a parent, so the receiver of accepted() has to take it over.
            emit accepted(new SocketConnection(peer, peerIdentity(peer), _maxPendingOutput));
            continue;
        }
        // Saved at once, because later calls may overwrite errno before the message is built.
        const int error = errno;
        switch (error) {
        case EAGAIN:
#if EAGAIN != EWOULDBLOCK
        case EWOULDBLOCK:
#endif
            return;
        // These concern a single attempt or a peer that has already gone, so the next one in the
        // queue is tried.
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
                // The slot may have been taken meanwhile, which leaves -1; the next round that
                // runs out then goes to the delayed retry.
                _reserve = openReserve();
                continue;
            }
            // Without a spare no peer can be shed. One is sought for next time, and accepting
            // pauses for 100 ms.
            _reserve = openReserve();
            [[fallthrough]];
        }
        case ENOBUFS:
        case ENOMEM:
            // Try again a little later rather than spin.
            _notifier->setEnabled(false);
            // With `this` as context, the timer's call is dropped if the endpoint is destroyed
            // first.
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

PeerIdentity peerIdentity(int descriptor)
{
    PeerIdentity peer;
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // On failure the identity goes back as constructed, with no user or rights filled in.
    if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return peer;
    peer.user = QString::number(credentials.uid);
    peer.administrator = credentials.uid == 0;
    peer.helperAccount = credentials.uid == ::geteuid();
    peer.primaryGroup = QString::number(credentials.gid);
    if (const auto groups = peerGroups(descriptor)) {
        QStringList names;
        names.reserve(qsizetype(groups->size()));
        for (const auto group : *groups)
            names.append(QString::number(group));
        peer.groups = names;
    }
    return peer;
}

std::optional<std::vector<unsigned>> peerGroups(int descriptor)
{
    std::vector<gid_t> groups(64);
    // Room for 64 first; a peer in more groups is asked again with the room the kernel named.
    for (int attempt = 0; attempt < 2; ++attempt) {
        socklen_t size = socklen_t(groups.size() * sizeof(gid_t));
        if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
            groups.resize(size / sizeof(gid_t));
            return std::vector<unsigned>(groups.begin(), groups.end());
        }
        if (errno != ERANGE)
            return std::nullopt;
        // On ERANGE the kernel has put the needed size in bytes into `size`. A peer in 100 groups
        // needs 400 bytes, so the second attempt has room for 100 entries.
        groups.resize(size / sizeof(gid_t));
    }
    return std::nullopt;
}

ListeningEndpoint* makeListeningEndpoint(qsizetype maxPendingOutput, QObject* parent)
{
    return new SocketEndpoint(maxPendingOutput, parent);
}

}  // namespace vant::tunneld
