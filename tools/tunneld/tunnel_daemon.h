#pragma once

#include "system_access.h"
#include "tunnel_backend.h"

#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QDeadlineTimer>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QLocalServer;
class QLocalSocket;

namespace vant::tunneld {

// The helper: answers "initialize", "start", "stop", "stage" (plus "listen" and "cancel"
// of the stage events) on a local socket, one JSON message per line, and runs one tunnel
// through its backend. Start and stop run one after another; "stage" answers at once.
class TunnelDaemon : public QObject {
    Q_OBJECT
public:
    struct Options {
        // While a tunnel waits for its first handshake, how often to look for it (for events).
        std::chrono::milliseconds handshakeWatchInterval = std::chrono::seconds(1);
        // ... and for how long after the start; later only "stage" looks.
        std::chrono::milliseconds handshakeWatchLimit = std::chrono::minutes(2);
    };

    TunnelDaemon(std::unique_ptr<TunnelBackend> backend, PeerAuthorizer authorizer, Options options);
    ~TunnelDaemon() override;

    // Listens on `socketPath` (a stale socket file is replaced). Answers an error text on failure.
    std::optional<QString> listen(const QString& socketPath);

private:
    struct Client;
    using Operation = std::function<QCoro::Task<void>()>;

    void _onNewConnection();
    void _onReadyRead(Client* client);
    QCoro::Task<void> _handle(QPointer<QLocalSocket> socket, QJsonValue id, QString method, QJsonValue args);
    QCoro::Task<QJsonValue> _currentStage();
    void _enqueue(Operation operation);
    QCoro::Task<void> _runQueue();
    QCoro::Task<void> _start(QString interfaceName, TunnelConfig config);
    QCoro::Task<void> _stop(QString interfaceName);
    void _setStage(const QString& stage);
    QCoro::Task<void> _watchHandshake();

    std::unique_ptr<TunnelBackend> _backend;
    PeerAuthorizer _authorizer;
    Options _options;
    QLocalServer* _server = nullptr;
    QList<Client*> _clients;

    std::optional<QString> _interfaceName;
    QString _displayName;
    QString _stage = QStringLiteral("disconnected");
    QList<Operation> _queue;
    bool _running = false;
    QTimer _handshakeWatch;
    QDeadlineTimer _handshakeWatchEnd;
    bool _watching = false;
};

}  // namespace vant::tunneld
