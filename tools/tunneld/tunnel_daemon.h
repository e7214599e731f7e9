#pragma once

#include "peer_identity.h"
#include "protection.h"
#include "tunnel_backend.h"

#include <QElapsedTimer>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace vant::tunneld {

class ListeningEndpoint;
class PeerConnection;

// The helper: answers "initialize", "start", "stop", "stage" (plus "listen" and "cancel"
// of the stage events) on its listening endpoint (listening_endpoint.h), one JSON message per line, and runs one tunnel
// through its backend. Start and stop run one after another (a stop cancels a start that
// is still running); "stage" answers at once from the state the helper keeps, which the
// backend's notifications (interface gone) and a light watch of the handshakes keep true.
// Every change of the stage is pushed to the listeners.
class TunnelDaemon : public QObject {
    Q_OBJECT
public:
    struct Options {
        // While a tunnel waits for its first handshake: look at once, then this often for
        // this long (a handshake usually comes within a few round trips)...
        std::chrono::milliseconds handshakeWatchFirstInterval{5};
        std::chrono::milliseconds handshakeWatchFirstFor = std::chrono::seconds(2);
        // ... then this often...
        std::chrono::milliseconds handshakeWatchInterval{50};
        // ... for this long, then once a second until the limit, then as while connected.
        std::chrono::milliseconds handshakeWatchFastFor = std::chrono::seconds(15);
        std::chrono::milliseconds handshakeWatchLimit = std::chrono::minutes(2);
        // While connected: how often to look whether the peer still answers.
        std::chrono::milliseconds livenessInterval = std::chrono::seconds(20);
        // A handshake older than this (WireGuard's reject time: no session outlives it) while
        // traffic goes out and nothing comes back (two looks in a row): the peer is lost, the
        // tunnel is rebuilt.
        std::chrono::milliseconds staleHandshake = std::chrono::seconds(180);
        // The uplink's changes come in bursts (an address goes, another comes, the default
        // route follows): the tunnel is rebuilt once they have settled for this long.
        std::chrono::milliseconds uplinkSettle = std::chrono::seconds(1);
        // How long bringing a tunnel up may take (clean-up after a failure comes on top); the
        // whole operation stays under 20 s, below the client's limit for a call.
        std::chrono::milliseconds startLimit = std::chrono::seconds(14);
        // Connections: overall (0: from the limit of open handles) and per user.
        int maxConnections = 0;
        int maxConnectionsPerUser = 16;
        // A connection that has not finished its request (or its first one) by then is dropped;
        // one that does not listen to events and sends nothing is dropped after the idle time.
        std::chrono::milliseconds halfDoneTimeout = std::chrono::seconds(10);
        std::chrono::milliseconds idleTimeout = std::chrono::minutes(2);
        // Replies and events waiting for a peer that does not read; beyond this it is dropped.
        qsizetype maxPendingOutput = 256 * 1024;
        // Start and stop requests waiting at once.
        int maxQueuedOperations = 8;
        // A protected tunnel that vanished without the user's stop is rebuilt from its kept
        // configuration: at once, then after these pauses (the last one repeats) until it is
        // up again or the user stops it.
        QList<std::chrono::milliseconds> healBackoff{std::chrono::seconds(0), std::chrono::seconds(1),
                                                     std::chrono::seconds(2),  std::chrono::seconds(4),
                                                     std::chrono::seconds(8),  std::chrono::seconds(15),
                                                     std::chrono::seconds(30)};
    };

    TunnelDaemon(std::unique_ptr<TunnelBackend> backend, PeerAuthorizer authorizer, Options options);
    ~TunnelDaemon() override;

    // Listens at `address` (the socket's path on Linux; a stale endpoint there is replaced).
    // Answers an error text on failure.
    std::optional<QString> listen(const QString& address);
    // Holds firewall rules for each tunnel from its start until its verified stop (none for a
    // helper that runs without: the simulated backend).
    void setProtection(std::unique_ptr<Protection> protection) { _protection = std::move(protection); }
    // At start: keeps the protection an earlier run left (and removes a table left without
    // its intent), takes over the helper's own tunnel left up by an earlier run, and cleans up
    // what an earlier run left of tunnels that are gone.
    void takeOver();
    // Stops serving start requests, cancels what runs, takes the tunnel down (unless
    // `keepTunnel`: it stays up for the next helper to take over), then calls `done`.
    void shutDown(std::function<void()> done, bool keepTunnel = false);

    // The stage as "stage" would answer it (for tests and the log).
    QString stage() const { return _stage; }

signals:
    // The listening socket can no longer serve: the helper must end (and be restarted).
    void socketLost(QString reason);

private:
    struct Client;
    struct Operation;
    enum class OperationKind { start, stop, cleanUp, shutDown, heal };

    void _onAccepted(PeerConnection* connection);
    void _onReceived(Client* client, const QByteArray& bytes);
    void _onInputEnded(Client* client);
    void _drop(Client* client);
    // Answers `busy` and closes once the answer is out.
    void _turnAway(PeerConnection* connection);
    // Makes room by the oldest idle connection of `user`; false when it has none.
    bool _dropIdle(const QString& user);
    void _reply(const QPointer<PeerConnection>& connection, const QByteArray& line);
    void _handle(Client* client, const QJsonValue& id, const QString& method, const QJsonValue& args);
    void _scheduleSweep();
    void _sweep();
    void _operationDone(const QPointer<PeerConnection>& connection);

    // A start or stop of `client`: queued, answered when it ends.
    void _enqueueRequest(Client* client, const QJsonValue& id, OperationKind kind,
                         std::function<QCoro::Task<void>(std::shared_ptr<Cancellation>)> body);
    void _enqueue(std::shared_ptr<Operation> operation);
    QCoro::Task<void> _runQueue();
    void _cancelStarts();
    QCoro::Task<void> _start(QString interfaceName, TunnelConfig config, std::shared_ptr<Cancellation> cancellation);
    // `release`: the user's stop lifts the protection once the tunnel is verified down; a
    // helper that ends leaves it to the next one.
    QCoro::Task<void> _stop(QString interfaceName, bool release = true);
    void _releaseProtection();
    QCoro::Task<void> _cleanUp(QString interfaceName);
    QCoro::Task<void> _heal(QString interfaceName, std::shared_ptr<Cancellation> cancellation);
    void _recheck();
    void _onInterfaceGone(const QString& interfaceName);
    // A protected tunnel failed without the user's stop (`why` for the log): `reconnect`, and
    // it is rebuilt from its kept configuration. False when it cannot be (not protected, not
    // the helper's tunnel, an operation runs that sees it itself).
    bool _beginHealing(const QString& interfaceName, const char* why);
    bool _healing() const;
    // The uplink is followed while a protected tunnel is up, and only then.
    void _updateUplinkWatch();
    void _setStage(const QString& stage);
    void _scheduleWatch();
    QCoro::Task<void> _watch();

    std::unique_ptr<TunnelBackend> _backend;
    std::unique_ptr<Protection> _protection;
    // The configuration of the protected tunnel, kept from its start to the user's stop.
    std::optional<TunnelConfig> _keptConfig;
    PeerAuthorizer _authorizer;
    Options _options;
    ListeningEndpoint* _server = nullptr;
    QList<Client*> _clients;
    QList<Client*> _dropped;  // deleted on the next turn of the event loop
    QTimer _sweepTimer;
    QElapsedTimer _refusalLogged;

    std::optional<QString> _interfaceName;  // named by initialize
    std::optional<QString> _tunnel;         // the helper's tunnel, while one exists or is being made
    QString _stage;
    bool _stageKnown = true;
    qint64 _stageSinceMs = 0;
    // The tunnel's byte counters at the watch's last look.
    quint64 _sentAtLook = 0;
    quint64 _receivedAtLook = 0;
    int _waitingLooks = 0;  // looks in a row that saw bytes go out and none come back

    QList<std::shared_ptr<Operation>> _queue;
    std::shared_ptr<Operation> _current;
    bool _running = false;
    bool _shuttingDown = false;
    QTimer _watchTimer;
    bool _watching = false;
    QTimer _uplinkTimer;
    bool _uplinkWatched = false;
};

}  // namespace vant::tunneld
