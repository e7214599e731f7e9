#pragma once

// The helper's local socket, written against the system directly: it keeps listening when
// descriptors run out, tells when its socket is lost, lets a peer close its write side and
// still get its replies, and bounds what waits to be written to a peer that does not read.

#include <QByteArray>
#include <QObject>
#include <QString>

#include <optional>

class QSocketNotifier;
class QFileSystemWatcher;

namespace vant::tunneld {

// One accepted connection. Emits `closed` once, when the connection is gone (the peer went
// away, `abort()`, or output over the limit); the owner deletes it then.
class LocalConnection : public QObject {
    Q_OBJECT
public:
    // Takes ownership of the connected, non-blocking descriptor.
    LocalConnection(int descriptor, qsizetype maxPendingOutput, QObject* parent = nullptr);
    ~LocalConnection() override;

    int descriptor() const { return _descriptor; }
    bool isOpen() const { return _descriptor >= 0; }
    // True once the peer has closed its write side (nothing more will be received).
    bool readFinished() const { return _readFinished; }
    qsizetype pendingOutput() const { return _output.size(); }

    // Queues bytes for the peer. A peer that lets more than the limit pile up is dropped.
    void write(const QByteArray& bytes);
    // Closes once everything queued has been written; the peer reads it all, then the end.
    void closeWhenFlushed();
    // Closes at once, dropping what is queued.
    void abort();

signals:
    void received(QByteArray bytes);
    // The peer closed its write side; replies can still be written.
    void inputEnded();
    void closed();

private:
    void _onReadable();
    void _flush();

    int _descriptor;
    qsizetype _maxPendingOutput;
    QByteArray _output;
    QSocketNotifier* _readNotifier = nullptr;
    QSocketNotifier* _writeNotifier = nullptr;
    bool _readFinished = false;
    bool _closeWhenFlushed = false;
};

// The listening socket. Accepting goes on when descriptors run out (the waiting peer is
// accepted and closed at once). `lost` tells that the socket cannot serve any more: it
// failed, or its file was removed or replaced.
class LocalServer : public QObject {
    Q_OBJECT
public:
    explicit LocalServer(QObject* parent = nullptr);
    ~LocalServer() override;

    // Listens on `path`; a stale socket file there is replaced. Answers an error text on failure.
    std::optional<QString> listen(const QString& path);
    QString path() const { return _path; }
    // What a peer turned away for want of descriptors reads before the end.
    void setRefusal(QByteArray line) { _refusal = std::move(line); }

signals:
    // A connected, non-blocking descriptor; the receiver owns it.
    void accepted(int descriptor);
    void lost(QString reason);

private:
    void _onAcceptable();
    void _checkSocketFile();

    int _descriptor = -1;
    int _reserve = -1;  // a spare descriptor, given up to accept and shed a peer when none is left
    QString _path;
    QByteArray _refusal;
    unsigned long long _inode = 0;
    QSocketNotifier* _notifier = nullptr;
    QFileSystemWatcher* _watcher = nullptr;
};

// The peer's user id on a connected local socket, if the system tells it.
std::optional<unsigned> peerUserId(int descriptor);
// The number of descriptors this process may open (its soft limit).
int descriptorLimit();

}  // namespace vant::tunneld
