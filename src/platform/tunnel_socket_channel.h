#pragma once

#include "services/tunnel_channel.h"
#include "services/tunnel_plugin.h"
#include "tunnelwire/tunnel_protocol.h"

#include <QHash>
#include <QJsonValue>
#include <QObject>
#include <QPointer>
#include <QVariant>

#include <chrono>
#include <memory>
#include <optional>

class QFileSystemWatcher;
class QLocalSocket;

namespace vant {

namespace tunnelwire {
class LineSplitter;
}

// One connection to the tunnel helper, shared by the control and the stage channel.
// Connects on demand: a call while the helper is not running fails at once with a
// PlatformException ("Служба VANT не запущена"); the next call tries again. After every new
// connection the last successful "initialize" is sent again (a restarted helper has forgotten
// it) and, while someone listens, the stage events are subscribed again and the stage is read
// at once and delivered to the listener as an ordinary stage event. A user the helper's socket
// refuses gets the "unauthorized" error with the way to get access.
class TunnelHelperLink : public QObject {
    Q_OBJECT
public:
    using Handler = TunnelStageChannel::Handler;

    // `serverName`: the socket path (a pipe name on Windows). A call without an answer
    // within `callTimeout` fails with a PlatformException; the helper bounds its own
    // operations to 20 s, so a slow start is never given up while it still comes up.
    explicit TunnelHelperLink(QString serverName,
                              std::chrono::milliseconds callTimeout = tunnelwire::helperCallLimit,
                              QObject* parent = nullptr);
    ~TunnelHelperLink() override;

    QCoro::Task<QVariant> call(QString method, QVariant arguments);

    void listen(Handler onEvent);
    void cancel();

    bool isConnected() const;

private:
    class PendingCall;

    // True when connected (a fresh connection has replayed its set-up messages).
    bool _ensureConnected();
    void _onReadyRead();
    void _onDisconnected();
    void _failAllPending(const QString& code, const QString& message);
    void _send(qint64 id, const QString& method, const QJsonValue& args);
    void _watchSocketDirectory();

    QString _serverName;
    std::chrono::milliseconds _callTimeout;
    QLocalSocket* _socket = nullptr;
    std::unique_ptr<tunnelwire::LineSplitter> _lines;
    qint64 _nextId = 1;
    QHash<qint64, QPointer<PendingCall>> _pending;
    std::optional<QJsonValue> _initializeArgs;
    std::optional<qint64> _stageRefreshId;  // the "stage" sent after a reconnection
    Handler _onEvent;
    QFileSystemWatcher* _watcher = nullptr;
};

class TunnelSocketControlChannel : public TunnelControlChannel {
public:
    explicit TunnelSocketControlChannel(std::shared_ptr<TunnelHelperLink> link);
    QCoro::Task<QVariant> invokeMethod(QString method, QVariant arguments = {}) override;

private:
    std::shared_ptr<TunnelHelperLink> _link;
};

class TunnelSocketStageChannel : public TunnelStageChannel {
public:
    explicit TunnelSocketStageChannel(std::shared_ptr<TunnelHelperLink> link);
    void listen(Handler onEvent) override;
    void cancel() override;

private:
    std::shared_ptr<TunnelHelperLink> _link;
};

// The helper's socket: VANT_TUNNELD_SOCKET when set, else the platform's default.
QString tunnelHelperServerName();
// Both channels over one new link to `serverName`.
TunnelChannels makeTunnelSocketChannels(QString serverName);

}  // namespace vant
