#pragma once

// The helper's listening endpoint: where clients connect, bytes both ways on each connection,
// and who the peer is. It keeps listening when the system runs out of handles (a peer turned
// away for want of them reads the refusal, then the end), tells when it can serve no more, lets
// a peer close its write side and still get its replies, and bounds what waits to be written
// to a peer that does not read. Each system brings its own (socket_endpoint_linux.cpp: a Unix
// socket with its mode and group); the daemon knows this interface alone.

#include "peer_identity.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <optional>

namespace vant::tunneld {

// One accepted connection. Emits `closed` once, when the connection is gone (the peer went
// away, `abort()`, or output over the limit); the owner deletes it then.
class PeerConnection : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Who connected, as the system told it at the connect.
    virtual PeerIdentity peer() const = 0;
    virtual bool isOpen() const = 0;
    // True once the peer has closed its write side (nothing more will be received).
    virtual bool readFinished() const = 0;
    virtual qsizetype pendingOutput() const = 0;

    // Queues bytes for the peer. A peer that lets more than the limit pile up is dropped.
    virtual void write(const QByteArray& bytes) = 0;
    // Closes once everything queued has been written; the peer reads it all, then the end.
    virtual void closeWhenFlushed() = 0;
    // Closes at once, dropping what is queued.
    virtual void abort() = 0;

signals:
    void received(QByteArray bytes);
    // The peer closed its write side; replies can still be written.
    void inputEnded();
    void closed();
};

// Where the helper listens. `lost` tells that it cannot serve any more (it failed, or what
// clients find it by was removed or replaced).
class ListeningEndpoint : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Listens at `address` (a stale endpoint left there is replaced), open to the
    // administrator, the helper's own account and the members of the group `groupId` (none:
    // those two alone). Answers an error text on failure.
    virtual std::optional<QString> listen(const QString& address, const std::optional<QString>& groupId) = 0;
    // What a peer turned away for want of handles reads before the end.
    virtual void setRefusal(QByteArray line) = 0;

signals:
    // A new connection; the receiver owns it (it has no parent yet).
    void accepted(vant::tunneld::PeerConnection* connection);
    void lost(QString reason);
};

// The system's endpoint. Each of its connections holds at most `maxPendingOutput` bytes for a
// peer that does not read.
ListeningEndpoint* makeListeningEndpoint(qsizetype maxPendingOutput, QObject* parent);

}  // namespace vant::tunneld
