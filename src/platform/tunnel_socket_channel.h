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
class QTimer;

namespace vant {

namespace tunnelwire {
class LineSplitter;
}

// One connection to the tunnel helper, shared by the control and the stage channel.
// Connects on demand: a call while the helper is not running fails at once with a
// PlatformException (serviceNotRunningText()); the next call tries again. After every new
// connection the last successful "initialize" is sent again (a restarted helper has forgotten
// it) and, while someone listens, the stage events are subscribed again and the stage is read
// at once and delivered to the listener as an ordinary stage event. A user the helper's socket
// refuses gets the "unauthorized" error with the way to get access.
//
// While someone listens and the connection is down, the link looks for the helper by itself:
// it watches the nearest existing folder on the socket's path (the socket's own folder may be
// removed and made anew when the service restarts) and tries again at once on every change;
// while the socket file is there but refuses (made, not listening yet, or left behind), it
// tries again after pauses that grow to `maxRetryPause`. A helper that stays away longer than
// the loss grace is reported to the listener as the stage "no_connection": the tunnel is no
// longer known to be up. A helper back within the grace (restarted by its supervisor) only
// has its stage read again.
class TunnelHelperLink : public QObject {
    Q_OBJECT
public:
    using Handler = TunnelStageChannel::Handler;

    static constexpr std::chrono::milliseconds firstRetryPause{50};
    static constexpr std::chrono::milliseconds maxRetryPause{5000};
    static constexpr std::chrono::milliseconds defaultLossGrace{5000};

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
    // How long a listener goes on trusting the last stage while the helper is away.
    void setLossGrace(std::chrono::milliseconds grace) { _lossGrace = grace; }

private:
    class PendingCall;

    // True when connected (a fresh connection has replayed its set-up messages).
    bool _ensureConnected();
    void _onConnected();
    void _onReadyRead();
    void _onDisconnected();
    void _failAllPending(const QString& code, const QString& message);
    void _send(qint64 id, const QString& method, const QJsonValue& args);
    // One step of looking for the helper while someone listens (see the class comment).
    void _lookForHelper();
    void _stopLooking();
    void _watchNearestFolder();

    QString _serverName;
    std::chrono::milliseconds _callTimeout;
    QLocalSocket* _socket = nullptr;
    std::unique_ptr<tunnelwire::LineSplitter> _lines;
    qint64 _nextId = 1;
    QHash<qint64, QPointer<PendingCall>> _pending;
    std::optional<QJsonValue> _initializeArgs;
    std::optional<qint64> _stageRefreshId;  // the "stage" sent after a reconnection
    Handler _onEvent;
    bool _wasConnected = false;
    QFileSystemWatcher* _watcher = nullptr;
    QTimer* _retryTimer = nullptr;
    std::chrono::milliseconds _retryPause = firstRetryPause;
    QTimer* _lossTimer = nullptr;
    std::chrono::milliseconds _lossGrace = defaultLossGrace;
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
