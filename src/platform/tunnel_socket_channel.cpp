#include "platform/tunnel_socket_channel.h"

#include "tunnelwire/tunnel_protocol.h"
#include "utils/logging.h"

#include <QCoroLocalSocket>
#include <QCoroSignal>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QTimer>

#include <algorithm>

namespace vant {

using namespace tunnelwire;

// Time stamps of the calls and events (lcTiming): method names and stage codes only.

// One call waiting for its reply. Lives in a shared_ptr held by the awaiting coroutine;
// the link only keeps a guarded pointer to it.
class TunnelHelperLink::PendingCall : public QObject {
    Q_OBJECT
public:
    QString method;
    QJsonValue args;
    bool done = false;
    QJsonValue result;
    std::optional<WireError> error;
    QTimer timer;

    void finish(QJsonValue value, std::optional<WireError> failure)
    {
        if (done)
            return;
        done = true;
        timer.stop();
        result = std::move(value);
        error = std::move(failure);
        emit finished();
    }

signals:
    void finished();
};

TunnelHelperLink::TunnelHelperLink(QString serverName, std::chrono::milliseconds callTimeout, QObject* parent)
    : QObject(parent)
    , _serverName(std::move(serverName))
    , _callTimeout(callTimeout)
    , _socket(new QLocalSocket(this))
    , _lines(std::make_unique<LineSplitter>())
    , _retryTimer(new QTimer(this))
    , _lossTimer(new QTimer(this))
{
    QObject::connect(_socket, &QLocalSocket::readyRead, this, &TunnelHelperLink::_onReadyRead);
    QObject::connect(_socket, &QLocalSocket::disconnected, this, &TunnelHelperLink::_onDisconnected);
    QObject::connect(_socket, &QLocalSocket::connected, this, &TunnelHelperLink::_onConnected);
    _retryTimer->setSingleShot(true);
    QObject::connect(_retryTimer, &QTimer::timeout, this, &TunnelHelperLink::_lookForHelper);
    _lossTimer->setSingleShot(true);
    QObject::connect(_lossTimer, &QTimer::timeout, this, [this] {
        // Away too long: whatever the tunnel does now, the client cannot vouch for it.
        if (_onEvent && !isConnected())
            _onEvent(QVariant(QStringLiteral("no_connection")));
    });
}

void TunnelHelperLink::_onConnected()
{
    // A new connection may lead to a restarted helper: give it what it needs again.
    // These go out before the request that caused the connection.
    _lines = std::make_unique<LineSplitter>();
    if (_initializeArgs)
        _send(_nextId++, QStringLiteral("initialize"), *_initializeArgs);
    if (_onEvent)
        _send(_nextId++, QStringLiteral("listen"), QJsonValue::Null);
    // The tunnel may have changed while the link was down: the listener learns it now.
    if (_initializeArgs && _onEvent) {
        _stageRefreshId = _nextId++;
        _send(*_stageRefreshId, QStringLiteral("stage"), QJsonValue::Null);
    }
    _wasConnected = true;
    _stopLooking();
}

TunnelHelperLink::~TunnelHelperLink()
{
    QObject::disconnect(_socket, nullptr, this, nullptr);
    _failAllPending(QString::fromLatin1(serviceUnavailable), serviceNotRunningText());
}

bool TunnelHelperLink::isConnected() const
{
    return _socket->state() == QLocalSocket::ConnectedState;
}

bool TunnelHelperLink::_ensureConnected()
{
    if (_socket->state() == QLocalSocket::ConnectedState)
        return true;
    if (_socket->state() != QLocalSocket::UnconnectedState)
        _socket->abort();
    // On a local socket the attempt ends at once: connected, or refused/not found.
    _socket->connectToServer(_serverName);
    return _socket->state() == QLocalSocket::ConnectedState;
}

void TunnelHelperLink::_send(qint64 id, const QString& method, const QJsonValue& args)
{
    _socket->write(encodeRequest(id, method, args));
    // Out now, not at the next turn of the event loop: the helper answers while the caller
    // goes on (at start-up, while the shell loads).
    _socket->flush();
}

QCoro::Task<QVariant> TunnelHelperLink::call(QString method, QVariant arguments)
{
    if (!_ensureConnected()) {
        // The socket is there but closed to this user: say how to get access.
        if (_socket->error() == QLocalSocket::SocketAccessError)
            throw PlatformException(QString::fromLatin1(unauthorized), accessDeniedText());
        throw PlatformException(QString::fromLatin1(serviceUnavailable), serviceNotRunningText());
    }

    auto pending = std::make_shared<PendingCall>();
    pending->method = method;
    pending->args = toJson(arguments);
    const auto id = _nextId++;
    _pending.insert(id, pending.get());
    pending->timer.setSingleShot(true);
    QObject::connect(&pending->timer, &QTimer::timeout, this, [this, id] {
        if (auto call = _pending.take(id))
            call->finish({}, WireError{QString::fromLatin1(timeout), serviceNotAnsweringText()});
    });
    pending->timer.start(_callTimeout);
    qCDebug(lcTiming, "tunnel sent %s", qPrintable(method));
    _send(id, method, pending->args);

    if (!pending->done)
        co_await qCoro(pending.get(), &PendingCall::finished);
    // The link may be gone by now: only `pending` is used from here on.
    if (pending->error)
        throw PlatformException(pending->error->code, pending->error->message);
    co_return fromJson(pending->result);
}

void TunnelHelperLink::_onReadyRead()
{
    _lines->append(_socket->readAll());
    while (auto line = _lines->next()) {
        const auto message = parseIncoming(*line);
        if (!message)
            continue;
        if (message->isEvent) {
            qCDebug(lcTiming, "tunnel event %s", qPrintable(message->value.toString()));
            if (message->event == QLatin1String("stage") && _onEvent)
                _onEvent(fromJson(message->value));
            continue;
        }
        if (!message->id.isDouble())
            continue;
        const auto id = qint64(message->id.toDouble());
        if (_stageRefreshId && id == *_stageRefreshId) {
            _stageRefreshId.reset();
            if (!message->error && _onEvent)
                _onEvent(fromJson(message->value));
            continue;
        }
        auto call = _pending.take(id);
        if (!call)
            continue;  // a replayed message, or a call that timed out
        qCDebug(lcTiming, "tunnel reply %s %s", qPrintable(call->method),
                qPrintable(message->error ? message->error->code : message->value.toString()));
        if (!message->error && call->method == QLatin1String("initialize"))
            _initializeArgs = call->args;
        call->finish(message->value, message->error);
    }
    if (_lines->overflowed())
        _socket->abort();
}

void TunnelHelperLink::_onDisconnected()
{
    _failAllPending(QString::fromLatin1(serviceUnavailable), serviceNotRunningText());
    // Only a connection that was up is lost (a refused attempt is no loss).
    if (!std::exchange(_wasConnected, false) || !_onEvent)
        return;
    if (!_lossTimer->isActive())
        _lossTimer->start(_lossGrace);
    // Not from inside the socket's own signal: the first attempt comes from the event loop.
    _retryTimer->start(0);
}

void TunnelHelperLink::_failAllPending(const QString& code, const QString& message)
{
    const auto pending = std::exchange(_pending, {});
    for (const auto& call : pending) {
        if (call)
            call->finish({}, WireError{code, message});
    }
}

void TunnelHelperLink::_lookForHelper()
{
    if (!_onEvent || isConnected()) {
        _stopLooking();
        return;
    }
    // Watched first, then looked at: a socket made in between is not missed.
    _watchNearestFolder();
    const QFileInfo socketFile(_serverName);
    if (socketFile.isAbsolute() && !QFileInfo::exists(_serverName)) {
        // Nothing to try until it appears; the watch says when.
        _retryTimer->stop();
        _retryPause = firstRetryPause;
        return;
    }
    if (_ensureConnected())
        return;
    // There but refusing: made and not listening yet, or left behind by a helper that died.
    if (!_retryTimer->isActive()) {
        _retryTimer->start(_retryPause);
        _retryPause = std::min(_retryPause * 2, maxRetryPause);
    }
}

void TunnelHelperLink::_stopLooking()
{
    _retryTimer->stop();
    _retryPause = firstRetryPause;
    _lossTimer->stop();
    if (_watcher) {
        const auto watched = _watcher->directories();
        if (!watched.isEmpty())
            _watcher->removePaths(watched);
    }
}

// The socket's folder, or while that is missing the nearest folder above it that exists:
// the folder being made again shows there (inotify; no polling).
void TunnelHelperLink::_watchNearestFolder()
{
    const QFileInfo socketFile(_serverName);
    if (!socketFile.isAbsolute())
        return;
    QString folder = socketFile.absolutePath();
    while (!QFileInfo(folder).isDir()) {
        const QString above = QFileInfo(folder).absolutePath();
        if (above == folder)
            return;
        folder = above;
    }
    if (!_watcher) {
        _watcher = new QFileSystemWatcher(this);
        QObject::connect(_watcher, &QFileSystemWatcher::directoryChanged, this, &TunnelHelperLink::_lookForHelper);
    }
    const auto watched = _watcher->directories();
    if (watched == QStringList{folder})
        return;
    if (!watched.isEmpty())
        _watcher->removePaths(watched);
    _watcher->addPath(folder);
}

void TunnelHelperLink::listen(Handler onEvent)
{
    _onEvent = std::move(onEvent);
    if (_socket->state() == QLocalSocket::ConnectedState)
        _send(_nextId++, QStringLiteral("listen"), QJsonValue::Null);
    else if (!_ensureConnected())  // connecting sends "listen" itself
        _lookForHelper();
}

void TunnelHelperLink::cancel()
{
    _onEvent = nullptr;
    _stopLooking();
    if (_socket->state() == QLocalSocket::ConnectedState)
        _send(_nextId++, QStringLiteral("cancel"), QJsonValue::Null);
}

TunnelSocketControlChannel::TunnelSocketControlChannel(std::shared_ptr<TunnelHelperLink> link)
    : _link(std::move(link))
{
}

QCoro::Task<QVariant> TunnelSocketControlChannel::invokeMethod(QString method, QVariant arguments)
{
    // Keep the link alive for the whole call.
    auto link = _link;
    co_return co_await link->call(std::move(method), std::move(arguments));
}

TunnelSocketStageChannel::TunnelSocketStageChannel(std::shared_ptr<TunnelHelperLink> link)
    : _link(std::move(link))
{
}

void TunnelSocketStageChannel::listen(Handler onEvent)
{
    _link->listen(std::move(onEvent));
}

void TunnelSocketStageChannel::cancel()
{
    _link->cancel();
}

QString tunnelHelperServerName()
{
    const auto fromEnvironment = qEnvironmentVariable("VANT_TUNNELD_SOCKET");
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
#ifdef Q_OS_WIN
    return QStringLiteral("vant-tunneld");
#else
    return QString::fromLatin1(tunnelwire::defaultSocketPath);
#endif
}

TunnelChannels makeTunnelSocketChannels(QString serverName)
{
    auto link = std::make_shared<TunnelHelperLink>(std::move(serverName));
    return {std::make_shared<TunnelSocketControlChannel>(link), std::make_shared<TunnelSocketStageChannel>(link)};
}

}  // namespace vant

#include "tunnel_socket_channel.moc"
