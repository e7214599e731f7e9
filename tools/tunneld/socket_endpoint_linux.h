#pragma once

// The listening endpoint on Linux: a Unix socket written against the system directly (see
// listening_endpoint.h for what it promises). Its file is given mode 0660 and the allowed
// group, or 0600 without one; the peer is known by SO_PEERCRED and SO_PEERGROUPS.

#include "listening_endpoint.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

class QSocketNotifier;
class QFileSystemWatcher;

namespace vant::tunneld {

class SocketConnection : public PeerConnection {
    Q_OBJECT
public:
    // Takes ownership of the connected, non-blocking descriptor.
    SocketConnection(int descriptor, PeerIdentity peer, qsizetype maxPendingOutput, QObject* parent = nullptr);
    ~SocketConnection() override;

    int descriptor() const { return _descriptor; }
    PeerIdentity peer() const override { return _peer; }
    bool isOpen() const override { return _descriptor >= 0; }
    bool readFinished() const override { return _readFinished; }
    qsizetype pendingOutput() const override { return _output.size(); }

    void write(const QByteArray& bytes) override;
    void closeWhenFlushed() override;
    void abort() override;

private:
    void _onReadable();
    void _flush();

    int _descriptor;
    PeerIdentity _peer;
    qsizetype _maxPendingOutput;
    QByteArray _output;
    QSocketNotifier* _readNotifier = nullptr;
    QSocketNotifier* _writeNotifier = nullptr;
    bool _readFinished = false;
    bool _closeWhenFlushed = false;
};

// The listening socket. Accepting goes on when descriptors run out (the waiting peer is
// accepted and closed at once). `lost` also tells that its file was removed or replaced.
class SocketEndpoint : public ListeningEndpoint {
    Q_OBJECT
public:
    explicit SocketEndpoint(qsizetype maxPendingOutput, QObject* parent = nullptr);
    ~SocketEndpoint() override;

    // `address` is the socket's path; `groupId` a group's number.
    std::optional<QString> listen(const QString& address, const std::optional<QString>& groupId) override;
    void setRefusal(QByteArray line) override { _refusal = std::move(line); }
    QString path() const { return _path; }

private:
    void _onAcceptable();
    void _checkSocketFile();

    qsizetype _maxPendingOutput;
    int _descriptor = -1;
    int _reserve = -1;  // a spare descriptor, given up to accept and shed a peer when none is left
    QString _path;
    QByteArray _refusal;
    unsigned long long _inode = 0;
    QSocketNotifier* _notifier = nullptr;
    QFileSystemWatcher* _watcher = nullptr;
};

// The peer on the connected socket `descriptor`, as the kernel tells it (an unknown peer when
// it cannot).
PeerIdentity peerIdentity(int descriptor);
// The supplementary groups that the peer on the connected socket `descriptor` had when it
// connected; none when the system cannot tell (a peer is then refused, never let through).
std::optional<std::vector<unsigned>> peerGroups(int descriptor);

}  // namespace vant::tunneld
