#include "tunnel_daemon.h"

#include "listening_endpoint.h"
#include "system_access.h"
#include "tunnelwire/tunnel_protocol.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QJsonObject>

#include <QCoro/QCoroSignal>

#include <algorithm>
#include <utility>

namespace vant::tunneld {

using namespace Qt::Literals::StringLiterals;
using namespace tunnelwire;

namespace {

// The stages and their words are the wire format's.
QString code(VpnStage stage)
{
    return stageCode(stage);
}

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

qint64 monotonicMs()
{
    return QDeadlineTimer::current().deadline();
}

// A refused request: the wire error to answer with.
struct Refusal {
    WireError error;
};

[[noreturn]] void refuse(const char* errorCode, QString message)
{
    throw Refusal{{QString::fromLatin1(errorCode), std::move(message)}};
}

QString textArgument(const QJsonObject& args, const char* key, bool required)
{
    const auto value = args.value(QLatin1String(key));
    if (value.isString())
        return value.toString();
    if (!required && (value.isUndefined() || value.isNull()))
        return {};
    refuse(invalidArguments, u"Аргумент %1 должен быть строкой"_s.arg(QLatin1String(key)));
}

QString notInitializedText()
{
    return u"Служба VANT не инициализирована"_s;
}

QString busyText()
{
    return u"Слишком много подключений к службе VANT"_s;
}

QString unknownStateText()
{
    return u"Не удалось проверить состояние туннеля"_s;
}

QString interfaceInUseText(const QString& interfaceName)
{
    return u"Интерфейс %1 занят другой программой"_s.arg(interfaceName);
}

}  // namespace

struct TunnelDaemon::Client {
    QPointer<PeerConnection> connection;
    LineSplitter lines;
    QString user;
    bool administrator = false;
    bool authorized = false;
    bool listening = false;
    bool answeredOnce = false;
    int pendingOperations = 0;
    qint64 connectedMs = 0;
    qint64 lastActivityMs = 0;
    qint64 partialSinceMs = 0;  // 0: no unfinished request
};

struct TunnelDaemon::Operation {
    using Kind = OperationKind;
    Kind kind;
    std::function<QCoro::Task<void>()> run;
    // Answers a request whose operation never ran.
    std::function<void(const WireError&)> drop;
    std::shared_ptr<Cancellation> cancellation = std::make_shared<Cancellation>();
};

TunnelDaemon::TunnelDaemon(std::unique_ptr<TunnelBackend> backend, PeerAuthorizer authorizer, Options options)
    : _backend(std::move(backend)), _authorizer(std::move(authorizer)), _options(options), _stage(code(VpnStage::disconnected))
{
    if (_options.maxConnections <= 0)
        _options.maxConnections = std::clamp((openHandleLimit() - 32) / 2, 4, 256);
    _sweepTimer.setSingleShot(true);
    QObject::connect(&_sweepTimer, &QTimer::timeout, this, &TunnelDaemon::_sweep);
    _watchTimer.setSingleShot(true);
    QObject::connect(&_watchTimer, &QTimer::timeout, this, [this] {
        if (!_watching)
            _watch();
    });
    _backend->onInterfaceGone([this](const QString& interfaceName) { _onInterfaceGone(interfaceName); });
    _backend->onInterfaceSetDown([this](const QString& interfaceName) {
        if (_tunnel == interfaceName)
            _beginHealing(interfaceName, "was set down");
    });
    // A burst of uplink changes rebuilds the tunnel once, when it has settled.
    _uplinkTimer.setSingleShot(true);
    QObject::connect(&_uplinkTimer, &QTimer::timeout, this, [this] {
        if (_tunnel)
            _beginHealing(*_tunnel, "follows the uplink's change");
    });
    _backend->onUplinkChanged([this] {
        if (_tunnel && _keptConfig)
            _uplinkTimer.start(_options.uplinkSettle);
    });
}

TunnelDaemon::~TunnelDaemon()
{
    for (auto* client : std::as_const(_clients)) {
        if (client->connection)
            QObject::disconnect(client->connection, nullptr, this, nullptr);
        delete client->connection;
        delete client;
    }
    qDeleteAll(_dropped);
    if (_current)
        _current->cancellation->cancel();
}

std::optional<QString> TunnelDaemon::listen(const QString& address)
{
    _server = makeListeningEndpoint(_options.maxPendingOutput, this);
    _server->setRefusal(encodeError(QJsonValue::Null, {QString::fromLatin1(busy), busyText()}));
    if (auto failure = _server->listen(address, _authorizer.groupId()))
        return failure;
    QObject::connect(_server, &ListeningEndpoint::accepted, this, &TunnelDaemon::_onAccepted);
    QObject::connect(_server, &ListeningEndpoint::lost, this, &TunnelDaemon::socketLost);
    return std::nullopt;
}

// ---- connections ----

void TunnelDaemon::_onAccepted(PeerConnection* connection)
{
    connection->setParent(this);
    const auto peer = connection->peer();
    // The administrator is never turned away. A user at its own cap, or at the overall cap
    // while holding no more than anybody else, makes room by one of its own idle connections
    // rather than be refused; at the overall cap another user's idle connection makes room
    // when that user holds more.
    const auto heldBy = [&](const QString& user) {
        return std::count_if(_clients.cbegin(), _clients.cend(), [&](const Client* other) { return other->user == user; });
    };
    bool admitted = peer.known();
    if (admitted && !peer.administrator && heldBy(peer.user) >= _options.maxConnectionsPerUser)
        admitted = _dropIdle(peer.user);
    if (admitted && _clients.size() >= _options.maxConnections) {
        std::optional<QString> largest;
        for (const auto* client : std::as_const(_clients)) {
            if (!client->administrator && (!largest || heldBy(client->user) > heldBy(*largest)))
                largest = client->user;
        }
        const bool fair = largest && (peer.administrator || heldBy(*largest) > heldBy(peer.user));
        admitted = (fair && _dropIdle(*largest)) || peer.administrator;
    }
    if (!admitted) {
        // Once a second at most: a flood must not flood the log as well.
        if (!_refusalLogged.isValid() || _refusalLogged.hasExpired(1000)) {
            qWarning("tunneld: refusing connections: too many (last from user %s)",
                     peer.known() ? qPrintable(peer.user) : "unknown");
            _refusalLogged.start();
        }
        _turnAway(connection);
        return;
    }
    auto* client = new Client;
    client->connection = connection;
    client->user = peer.user;
    client->administrator = peer.administrator;
    client->connectedMs = client->lastActivityMs = monotonicMs();
    const auto refusal = _authorizer.refusal(peer);
    client->authorized = !refusal;
    // What a connection may hold: a request line of up to 2 MiB (a start with ten thousand
    // ranges; 64 KiB for a peer that may not control the tunnel), the 16 KiB being read and the
    // replies waiting for it (maxPendingOutput): about 2.3 MiB, and at most
    // maxConnectionsPerUser connections a user.
    client->lines.setLimit(client->authorized ? maxRequestLineBytes : maxLineBytes);
    if (refusal)
        qWarning("tunneld: refused a client: %s", qPrintable(*refusal));
    _clients.append(client);
    QObject::connect(connection, &PeerConnection::received, this,
                     [this, client](const QByteArray& bytes) { _onReceived(client, bytes); });
    QObject::connect(connection, &PeerConnection::inputEnded, this, [this, client] { _onInputEnded(client); });
    QObject::connect(connection, &PeerConnection::closed, this, [this, client] { _drop(client); });
    _scheduleSweep();
}

void TunnelDaemon::_turnAway(PeerConnection* connection)
{
    connection->write(encodeError(QJsonValue::Null, {QString::fromLatin1(busy), busyText()}));
    connection->closeWhenFlushed();
    if (connection->isOpen())
        QObject::connect(connection, &PeerConnection::closed, connection, &QObject::deleteLater);
    else
        connection->deleteLater();
}

bool TunnelDaemon::_dropIdle(const QString& user)
{
    // The oldest of the user's connections that waits for no answer; one that only listens to
    // events goes last.
    Client* oldest = nullptr;
    for (auto* client : std::as_const(_clients)) {
        if (client->user != user || client->pendingOperations > 0 || !client->connection)
            continue;
        if (!oldest || std::pair(client->listening, client->lastActivityMs) < std::pair(oldest->listening, oldest->lastActivityMs))
            oldest = client;
    }
    if (!oldest)
        return false;
    qInfo("tunneld: dropped an idle connection of user %s to make room for a new one", qPrintable(user));
    const QPointer<PeerConnection> connection = oldest->connection;
    QObject::disconnect(connection, nullptr, this, nullptr);
    oldest->connection = nullptr;
    _drop(oldest);
    _turnAway(connection);
    return true;
}

void TunnelDaemon::_drop(Client* client)
{
    if (!_clients.removeOne(client))
        return;
    if (client->connection) {
        QObject::disconnect(client->connection, nullptr, this, nullptr);
        client->connection->abort();
        client->connection->deleteLater();
    }
    // Callers up the stack may still hold it: it goes once they are done.
    _dropped.append(client);
    if (_dropped.size() == 1)
        QTimer::singleShot(0, this, [this] { qDeleteAll(std::exchange(_dropped, {})); });
}

void TunnelDaemon::_reply(const QPointer<PeerConnection>& connection, const QByteArray& line)
{
    if (connection)
        connection->write(line);
}

void TunnelDaemon::_onReceived(Client* client, const QByteArray& bytes)
{
    const QPointer<PeerConnection> connection = client->connection;
    client->lastActivityMs = monotonicMs();
    client->lines.append(bytes);
    while (connection && connection->isOpen()) {
        const auto line = client->lines.next();
        if (!line)
            break;
        const auto parsed = parseRequest(*line);
        client->answeredOnce = true;
        if (!client->authorized) {
            const auto group = _authorizer.groupName().isEmpty() ? QString::fromLatin1(defaultGroupName) : _authorizer.groupName();
            connection->write(
                encodeError(parsed.request.id, {QString::fromLatin1(unauthorized), accessDeniedText(group)}));
            connection->closeWhenFlushed();
            return;
        }
        if (parsed.error)
            connection->write(encodeError(parsed.request.id, *parsed.error));
        else
            _handle(client, parsed.request.id, parsed.request.method, parsed.request.args);
    }
    if (!connection || !connection->isOpen())
        return;
    if (client->lines.overflowed()) {
        connection->write(encodeError(QJsonValue::Null, {QString::fromLatin1(badRequest), u"Слишком длинное сообщение"_s}));
        connection->closeWhenFlushed();
        return;
    }
    client->partialSinceMs = client->lines.hasPartialLine() ? (client->partialSinceMs ? client->partialSinceMs : monotonicMs()) : 0;
    _scheduleSweep();
}

void TunnelDaemon::_onInputEnded(Client* client)
{
    // A last request without its line feed still counts; the replies go out before closing.
    if (client->lines.hasPartialLine())
        _onReceived(client, "\n");
    if (client->connection && client->connection->isOpen() && client->pendingOperations == 0)
        client->connection->closeWhenFlushed();
}

void TunnelDaemon::_operationDone(const QPointer<PeerConnection>& connection)
{
    const auto clients = _clients;  // closing may drop one
    for (auto* client : clients) {
        if (client->connection == connection) {
            --client->pendingOperations;
            client->lastActivityMs = monotonicMs();
            if (client->pendingOperations == 0 && connection && connection->readFinished())
                connection->closeWhenFlushed();
        }
    }
    _scheduleSweep();
}

// Drops connections whose time ran out; runs only while some connection can run out of time.
void TunnelDaemon::_scheduleSweep()
{
    qint64 next = -1;
    for (const auto* client : std::as_const(_clients)) {
        qint64 deadline = -1;
        if (!client->authorized || !client->answeredOnce)
            deadline = client->connectedMs + _options.halfDoneTimeout.count();
        if (client->partialSinceMs)
            deadline = client->partialSinceMs + _options.halfDoneTimeout.count();
        else if (client->authorized && client->answeredOnce && !client->listening && client->pendingOperations == 0)
            deadline = client->lastActivityMs + _options.idleTimeout.count();
        if (deadline >= 0 && (next < 0 || deadline < next))
            next = deadline;
    }
    if (next < 0) {
        _sweepTimer.stop();
        return;
    }
    _sweepTimer.start(std::chrono::milliseconds(std::max<qint64>(0, next - monotonicMs()) + 1));
}

void TunnelDaemon::_sweep()
{
    const auto now = monotonicMs();
    const auto clients = _clients;
    for (auto* client : clients) {
        const bool halfDone = (!client->authorized || !client->answeredOnce || client->partialSinceMs)
            && now - (client->partialSinceMs ? client->partialSinceMs : client->connectedMs)
                >= _options.halfDoneTimeout.count();
        const bool idle = client->authorized && client->answeredOnce && !client->partialSinceMs && !client->listening
            && client->pendingOperations == 0 && now - client->lastActivityMs >= _options.idleTimeout.count();
        if (halfDone || idle)
            _drop(client);
    }
    _scheduleSweep();
}

// ---- requests ----

void TunnelDaemon::_handle(Client* client, const QJsonValue& id, const QString& method, const QJsonValue& args)
{
    const QPointer<PeerConnection> connection = client->connection;
    try {
        const auto arguments = args.toObject();
        if (method != QLatin1String("stage")) {
            qCDebug(lcTiming, "request %s", qPrintable(method));
        }
        if (method == QLatin1String("initialize")) {
            if (!args.isObject())
                refuse(invalidArguments, u"Нужны аргументы initialize"_s);
            const auto interfaceName = textArgument(arguments, "localizedDescription", true);
            const auto serviceName = textArgument(arguments, "win32ServiceName", false);
            const auto displayName = textArgument(arguments, "vpnName", true);
            if (!isValidInterfaceName(interfaceName) || (!serviceName.isEmpty() && !isValidInterfaceName(serviceName)))
                refuse(invalidArguments, u"Недопустимое имя интерфейса"_s);
            if (!isOwnInterfaceName(interfaceName))
                refuse(interfaceNotAllowed, u"Служба VANT управляет только своими интерфейсами (zavo…)"_s);
            if (!isValidDisplayName(displayName))
                refuse(invalidArguments, u"Недопустимое имя VPN"_s);
            // The helper runs one tunnel, whoever drives it: a tunnel under another name is
            // reported, stopped or replaced through the new name as well, so nobody can lock
            // the others out by naming another interface.
            _interfaceName = interfaceName;
            _reply(connection, encodeResult(id, QJsonValue::Null));
        } else if (method == QLatin1String("stage")) {
            if (!_interfaceName)
                refuse(notInitialized, notInitializedText());
            if (!_stageKnown)
                _recheck();
            if (!_stageKnown)
                refuse(tunnelFailed, unknownStateText());
            _reply(connection, encodeResult(id, _stage));
        } else if (method == QLatin1String("start")) {
            if (!_interfaceName)
                refuse(notInitialized, notInitializedText());
            if (!args.isObject())
                refuse(invalidArguments, u"Нужны аргументы start"_s);
            if (textArgument(arguments, "serverAddress", true).isEmpty())
                refuse(invalidArguments, u"Не указан адрес сервера"_s);
            textArgument(arguments, "providerBundleIdentifier", false);
            TunnelConfig config;
            try {
                config = parseTunnelConfig(textArgument(arguments, "wgQuickConfig", true));
            } catch (const ConfigError& error) {
                qWarning("tunneld: refused a configuration: %s", qPrintable(error.message));
                throw Refusal{{error.code, error.message}};
            }
            if (_shuttingDown)
                refuse(busy, u"Служба VANT останавливается"_s);
            // A new start replaces a tunnel being rebuilt.
            if (_current && _current->kind == Operation::Kind::heal)
                _current->cancellation->cancel();
            _enqueueRequest(client, id, Operation::Kind::start,
                            [this, interfaceName = *_interfaceName, config](std::shared_ptr<Cancellation> cancellation) {
                                return _start(interfaceName, config, cancellation);
                            });
        } else if (method == QLatin1String("stop")) {
            if (!_interfaceName)
                refuse(notInitialized, notInitializedText());
            // A stop ends what is being started.
            _cancelStarts();
            _enqueueRequest(client, id, Operation::Kind::stop,
                            [this, interfaceName = *_interfaceName](std::shared_ptr<Cancellation>) {
                                return _stop(interfaceName);
                            });
        } else if (method == QLatin1String("listen") || method == QLatin1String("cancel")) {
            client->listening = method == QLatin1String("listen");
            _reply(connection, encodeResult(id, QJsonValue::Null));
        } else {
            refuse(unknownMethod, u"Неизвестный метод"_s);
        }
    } catch (const Refusal& refusal) {
        _reply(connection, encodeError(id, refusal.error));
    } catch (const std::exception& error) {
        qWarning("tunneld: %s failed: %s", qPrintable(method), error.what());
        _reply(connection, encodeError(id, {QString::fromLatin1(tunnelFailed), u"Внутренняя ошибка службы VANT"_s}));
    }
}

// ---- operations ----

void TunnelDaemon::_enqueueRequest(Client* client, const QJsonValue& id, OperationKind kind,
                                   std::function<QCoro::Task<void>(std::shared_ptr<Cancellation>)> body)
{
    if (_queue.size() >= _options.maxQueuedOperations)
        refuse(busy, u"Служба VANT занята"_s);
    const QPointer<PeerConnection> connection = client->connection;
    auto operation = std::make_shared<Operation>();
    operation->kind = kind;
    // Answered when done, or when dropped without running.
    const auto answer = [this, connection, id](const std::optional<WireError>& error) {
        _reply(connection, error ? encodeError(id, *error) : encodeResult(id, QJsonValue::Null));
        _operationDone(connection);
    };
    operation->drop = answer;
    operation->run = [answer, body, cancellation = operation->cancellation]() -> QCoro::Task<void> {
        std::optional<WireError> error;
        try {
            co_await body(cancellation);
        } catch (const Refusal& refusal) {
            error = refusal.error;
        } catch (const BackendError& failure) {
            error = WireError{QString::fromLatin1(tunnelFailed), failure.message};
        }
        answer(error);
    };
    ++client->pendingOperations;
    _enqueue(operation);
}

void TunnelDaemon::_enqueue(std::shared_ptr<Operation> operation)
{
    _queue.append(std::move(operation));
    if (!_running)
        _runQueue();
}

void TunnelDaemon::_cancelStarts()
{
    const auto cancelled = WireError{QString::fromLatin1(tunnelFailed), u"Запуск туннеля отменён"_s};
    if (_current && (_current->kind == Operation::Kind::start || _current->kind == Operation::Kind::heal))
        _current->cancellation->cancel();
    const auto queued = _queue;
    for (const auto& operation : queued) {
        if (operation->kind == Operation::Kind::start || operation->kind == Operation::Kind::heal) {
            _queue.removeOne(operation);
            operation->drop(cancelled);
        }
    }
}

QCoro::Task<void> TunnelDaemon::_runQueue()
{
    _running = true;
    while (!_queue.isEmpty()) {
        _current = _queue.takeFirst();
        try {
            co_await _current->run();
        } catch (const std::exception& error) {
            qWarning("tunneld: operation failed: %s", error.what());
        }
        _current.reset();
        // What happened to the interface meanwhile is not lost: look once more.
        if (_tunnel)
            _recheck();
    }
    _running = false;
}

QCoro::Task<void> TunnelDaemon::_start(QString interfaceName, TunnelConfig config, std::shared_ptr<Cancellation> cancellation)
{
    // The whole start, replacing a tunnel and cleaning up after a failure included, stays
    // within 20 s; the clean-up and the DNS setting take at most 5 s of it.
    const QDeadlineTimer deadline(helperOperationLimit - std::chrono::seconds(1));
    Presence before = Presence::absent;
    try {
        before = _backend->presence(interfaceName);
    } catch (const ProbeError&) {
        _stageKnown = false;
        throw;
    }
    if (before == Presence::foreign)
        refuse(interfaceInUse, interfaceInUseText(interfaceName));
    if (_tunnel && *_tunnel != interfaceName) {
        // One tunnel at a time: the one under another name goes first.
        _setStage(code(VpnStage::disconnecting));
        co_await _backend->down(*_tunnel);
        _tunnel.reset();
    }
    if (before == Presence::own) {
        // A tunnel that is up (ours, or left by an earlier run) is replaced.
        _tunnel = interfaceName;
        _setStage(code(VpnStage::disconnecting));
        co_await _backend->down(interfaceName);
        _tunnel.reset();
    }
    if (cancellation->isCancelled()) {
        _setStage(code(VpnStage::disconnected));
        throw BackendError(u"Запуск туннеля отменён"_s);
    }
    _tunnel = interfaceName;
    _setStage(code(VpnStage::preparing));
    // The protection goes in before the tunnel: not one packet meant for it leaves outside it,
    // from now until the user's verified stop.
    if (_protection) {
        if (auto failure = _protection->hold(firewallPlan(interfaceName, config))) {
            qWarning("tunneld: the firewall rules for %s were refused: %s", qPrintable(interfaceName),
                     qPrintable(*failure));
            _tunnel.reset();
            _setStage(code(VpnStage::disconnected));
            throw BackendError(u"Не удалось включить защиту от утечек трафика"_s);
        }
    }
    qInfo("tunneld: bringing %s up (%s)", qPrintable(interfaceName), qPrintable(_backend->name()));
    try {
        const auto left = std::chrono::milliseconds(deadline.remainingTime()) - std::chrono::seconds(5);
        co_await _backend->up(interfaceName, config, cancellation,
                              std::max<std::chrono::milliseconds>(std::min(_options.startLimit, left),
                                                                  std::chrono::seconds(1)));
    } catch (const BackendError&) {
        // A tunnel that never came up protected nothing yet: the user sees the failure and
        // the machine keeps its network.
        _tunnel.reset();
        _releaseProtection();
        _setStage(code(VpnStage::disconnected));
        throw;
    }
    _sentAtLook = _receivedAtLook = 0;
    _waitingLooks = 0;
    if (_protection)
        _keptConfig = config;
    _setStage(code(VpnStage::connecting));
}

void TunnelDaemon::_releaseProtection()
{
    _keptConfig.reset();
    if (!_protection)
        return;
    if (auto failure = _protection->release())
        qWarning("tunneld: could not remove the firewall rules: %s", qPrintable(*failure));
}

QCoro::Task<void> TunnelDaemon::_stop(QString interfaceName, bool release)
{
    const auto name = _tunnel.value_or(interfaceName);
    Presence presence = Presence::absent;
    try {
        presence = _backend->presence(name);
    } catch (const ProbeError&) {
        _stageKnown = false;
        throw;
    }
    if (presence != Presence::own) {
        // Nothing of ours is up: what an earlier tunnel left (files, DNS) goes.
        co_await _backend->down(name);
        _tunnel.reset();
        if (release)
            _releaseProtection();
        _stageKnown = true;
        _setStage(code(VpnStage::disconnected));
        if (presence == Presence::foreign)
            refuse(interfaceInUse, interfaceInUseText(name));
        co_return;
    }
    _tunnel = name;
    _setStage(code(VpnStage::disconnecting));
    qInfo("tunneld: bringing %s down", qPrintable(name));
    try {
        co_await _backend->down(name);
    } catch (const BackendError&) {
        // Still there, or unknown: say what is known, never "down".
        _recheck();
        throw;
    }
    qCDebug(lcTiming, "tunnel down");
    _tunnel.reset();
    if (release) {
        _releaseProtection();
        qCDebug(lcTiming, "protection released");
    }
    _stageKnown = true;
    _setStage(code(VpnStage::disconnected));
}

QCoro::Task<void> TunnelDaemon::_cleanUp(QString interfaceName)
{
    try {
        co_await _backend->down(interfaceName);
    } catch (const BackendError& error) {
        qWarning("tunneld: cleaning up after %s failed: %s", qPrintable(interfaceName), qPrintable(error.message));
    }
}

namespace {

// A pause that a cancellation ends early.
QCoro::Task<void> pauseUnlessCancelled(std::chrono::milliseconds pause, std::shared_ptr<Cancellation> cancellation)
{
    if (pause <= std::chrono::milliseconds(0) || cancellation->isCancelled())
        co_return;
    // Ends with the cancellation or when the pause has passed (QCoro's own time limit).
    co_await qCoro(cancellation.get(), &Cancellation::cancelled, pause);
}

}  // namespace

// Rebuilds a protected tunnel that went without the user's stop, from the configuration kept
// at its start: at once, then with back-off, until it is up again or the user stops it. The
// stage stays `reconnect` until the watch sees a fresh handshake.
QCoro::Task<void> TunnelDaemon::_heal(QString interfaceName, std::shared_ptr<Cancellation> cancellation)
{
    for (int attempt = 0; _keptConfig && !cancellation->isCancelled(); ++attempt) {
        const auto& backoff = _options.healBackoff;
        const auto pause = backoff.isEmpty() ? std::chrono::milliseconds(0)
                                             : backoff.at(std::min<qsizetype>(attempt, backoff.size() - 1));
        co_await pauseUnlessCancelled(pause, cancellation);
        if (cancellation->isCancelled() || !_keptConfig)
            break;
        const auto config = *_keptConfig;
        // What the vanished tunnel left (routes, DNS, files) goes first; the protection stays.
        try {
            co_await _backend->down(interfaceName);
        } catch (const BackendError& error) {
            qWarning("tunneld: cleaning up %s before rebuilding it failed: %s", qPrintable(interfaceName),
                     qPrintable(error.message));
        }
        try {
            co_await _backend->up(interfaceName, config, cancellation, _options.startLimit);
            qInfo("tunneld: %s rebuilt (attempt %d)", qPrintable(interfaceName), attempt + 1);
            _sentAtLook = _receivedAtLook = 0;
            _waitingLooks = 0;
            // Changes of the uplink while it was rebuilt are followed already.
            _uplinkTimer.stop();
            co_return;
        } catch (const BackendError& error) {
            qWarning("tunneld: rebuilding %s failed (attempt %d): %s", qPrintable(interfaceName), attempt + 1,
                     qPrintable(error.message));
        }
    }
}

// Looks at the system once (no child process) and corrects the stage.
void TunnelDaemon::_recheck()
{
    if (_running && _current)
        return;
    const auto name = _tunnel ? _tunnel : _interfaceName;
    if (!name)
        return;
    try {
        const auto presence = _backend->presence(*name);
        _stageKnown = true;
        if (presence == Presence::own) {
            if (!_tunnel || _stage == code(VpnStage::disconnected) || _stage == code(VpnStage::disconnecting)) {
                _tunnel = *name;
                _setStage(code(VpnStage::connecting));
            }
        } else if (_tunnel) {
            _onInterfaceGone(*_tunnel);
        } else {
            _setStage(code(VpnStage::disconnected));
        }
    } catch (const ProbeError&) {
        _stageKnown = false;
    }
}

void TunnelDaemon::_onInterfaceGone(const QString& interfaceName)
{
    if (!_tunnel || *_tunnel != interfaceName || (_running && _current))
        return;  // not ours, or the running operation sees it itself
    qInfo("tunneld: %s disappeared", qPrintable(interfaceName));
    _stageKnown = true;
    // Not the user's stop: a protected tunnel comes back by itself, its protection holding.
    if (_beginHealing(interfaceName, "disappeared"))
        return;
    _tunnel.reset();
    _setStage(code(VpnStage::disconnected));
    auto operation = std::make_shared<Operation>();
    operation->kind = Operation::Kind::cleanUp;
    operation->drop = [](const WireError&) {};
    operation->run = [this, interfaceName]() { return _cleanUp(interfaceName); };
    _enqueue(operation);
}

bool TunnelDaemon::_healing() const
{
    const auto isHeal = [](const std::shared_ptr<Operation>& operation) {
        return operation->kind == Operation::Kind::heal;
    };
    return (_current && isHeal(_current)) || std::any_of(_queue.cbegin(), _queue.cend(), isHeal);
}

bool TunnelDaemon::_beginHealing(const QString& interfaceName, const char* why)
{
    if (!_tunnel || *_tunnel != interfaceName || !_protection || !_protection->held() || !_keptConfig || _shuttingDown)
        return false;
    // A start or stop that runs sees the tunnel as it is; a rebuild that runs or waits makes it anew.
    if ((_running && _current && !_healing()) || _healing())
        return _healing();
    qInfo("tunneld: %s %s: rebuilding it", qPrintable(interfaceName), why);
    _setStage(code(VpnStage::reconnect));
    auto operation = std::make_shared<Operation>();
    operation->kind = Operation::Kind::heal;
    operation->drop = [](const WireError&) {};
    operation->run = [this, interfaceName, cancellation = operation->cancellation]() {
        return _heal(interfaceName, cancellation);
    };
    _enqueue(operation);
    return true;
}

void TunnelDaemon::_updateUplinkWatch()
{
    const bool up = _tunnel && _keptConfig
        && (_stage == code(VpnStage::connecting) || _stage == code(VpnStage::connected)
            || _stage == code(VpnStage::reconnect));
    if (up == _uplinkWatched)
        return;
    _uplinkWatched = up;
    _backend->watchUplink(up);
    if (!up)
        _uplinkTimer.stop();
}

void TunnelDaemon::takeOver()
{
    // An intent left by an earlier helper keeps its rules until the user's stop; a table
    // without one goes.
    if (_protection) {
        if (const auto kept = _protection->adopt())
            _interfaceName = kept->interfaceName;
    }
    const auto names = _backend->leftovers();
    for (const auto& name : names) {
        try {
            if (!_tunnel && _backend->presence(name) == Presence::own) {
                qInfo("tunneld: took over %s, left up by an earlier run", qPrintable(name));
                _tunnel = name;
                _interfaceName = name;
                // A protected tunnel stays healable: its configuration is read back from what
                // the backend keeps, its DNS from the intent.
                const auto& held = _protection ? _protection->held() : std::nullopt;
                if (held && held->interfaceName == name) {
                    _keptConfig = _backend->keptConfig(name);
                    if (_keptConfig)
                        _keptConfig->dnsServers = held->dnsServers;
                    else
                        qWarning("tunneld: %s cannot be rebuilt should it fail: its configuration is gone",
                                 qPrintable(name));
                }
                _setStage(code(VpnStage::connecting));
                continue;
            }
        } catch (const ProbeError&) {
            _stageKnown = false;
            _tunnel = name;
            _interfaceName = name;
            continue;
        }
        auto operation = std::make_shared<Operation>();
        operation->kind = Operation::Kind::cleanUp;
        operation->drop = [](const WireError&) {};
        operation->run = [this, name]() { return _cleanUp(name); };
        _enqueue(operation);
    }
}

void TunnelDaemon::shutDown(std::function<void()> done, bool keepTunnel)
{
    if (_shuttingDown)
        return;
    _shuttingDown = true;
    _cancelStarts();
    auto operation = std::make_shared<Operation>();
    operation->kind = Operation::Kind::shutDown;
    operation->drop = [](const WireError&) {};
    operation->run = [this, done, keepTunnel]() -> QCoro::Task<void> {
        // A service that stops takes its tunnel down; one handed over stays as it is. Either
        // way its protection stays for the next helper (a restart, an upgrade) and goes only
        // with the user's stop or the package's removal.
        const auto name = _tunnel;
        if (name && keepTunnel) {
            qInfo("tunneld: stopping: %s stays up for the next helper", qPrintable(*name));
        } else if (name) {
            qInfo("tunneld: stopping: bringing %s down", qPrintable(*name));
            try {
                co_await _stop(*name, false);
            } catch (const std::exception& error) {
                qWarning("tunneld: could not bring %s down: %s", qPrintable(*name), error.what());
            } catch (const Refusal&) {
            }
        }
        done();
    };
    _enqueue(operation);
}

// ---- stage and its watch ----

void TunnelDaemon::_setStage(const QString& stage)
{
    if (stage != _stage) {
        qCDebug(lcTiming, "stage %s", qPrintable(stage));
        _stage = stage;
        _stageSinceMs = monotonicMs();
        const auto event = encodeEvent(u"stage"_s, stage);
        const auto clients = _clients;
        for (auto* client : clients) {
            if (client->listening && client->connection)
                client->connection->write(event);
        }
        // The first handshake may have come while the interface was being set up: look at once.
        if (stage == code(VpnStage::connecting) && _tunnel)
            _watchTimer.start(0);
    }
    _updateUplinkWatch();
    _scheduleWatch();
}

// Looks at the handshakes only while it matters: briefly and often while the first one is
// awaited, rarely while connected, and not at all without a tunnel.
void TunnelDaemon::_scheduleWatch()
{
    std::optional<std::chrono::milliseconds> interval;
    const auto waited = std::chrono::milliseconds(monotonicMs() - _stageSinceMs);
    if (_stage == code(VpnStage::connecting)) {
        if (waited < _options.handshakeWatchFirstFor)
            interval = _options.handshakeWatchFirstInterval;
        else if (waited < _options.handshakeWatchFastFor)
            interval = _options.handshakeWatchInterval;
        else if (waited < _options.handshakeWatchLimit)
            interval = std::chrono::seconds(1);
        else
            interval = _options.livenessInterval;
    } else if (_stage == code(VpnStage::connected)) {
        interval = _options.livenessInterval;
    } else if (_stage == code(VpnStage::reconnect)) {
        interval = std::min<std::chrono::milliseconds>(_options.livenessInterval, std::chrono::seconds(1));
    }
    if (!interval || !_tunnel) {
        _watchTimer.stop();
        return;
    }
    if (!_watchTimer.isActive() || _watchTimer.remainingTimeAsDuration() > *interval)
        _watchTimer.start(*interval);
}

QCoro::Task<void> TunnelDaemon::_watch()
{
    const auto name = _tunnel;
    if (!name || (_running && _current)) {
        _scheduleWatch();
        co_return;
    }
    _watching = true;
    std::optional<PeerStatus> status;
    try {
        status = co_await _backend->peerStatus(*name);
    } catch (const ProbeError&) {
        // Unknown is not down: the link notifications tell when the interface goes.
    }
    _watching = false;
    if (status && _tunnel == name && !(_running && _current)) {
        const bool handshaken = status->latestHandshakeMs > 0;
        const bool rejected = !handshaken || nowMs() - status->latestHandshakeMs > _options.staleHandshake.count();
        // Traffic waits: bytes went out since the last look, and nothing came back, at two looks
        // in a row (one alone may be a keep-alive, or a handshake whose answer is on its way). A
        // peer that answers keeps the handshake fresh: WireGuard renews it every two minutes
        // while sending.
        const bool sentAlone = status->sentBytes > _sentAtLook && status->receivedBytes == _receivedAtLook;
        _waitingLooks = sentAlone ? _waitingLooks + 1 : 0;
        const bool waiting = _waitingLooks >= 2;
        _sentAtLook = status->sentBytes;
        _receivedAtLook = status->receivedBytes;
        if (_stage == code(VpnStage::connecting)) {
            if (handshaken) {
                qCDebug(lcTiming, "handshake seen %lld ms after it happened", nowMs() - status->latestHandshakeMs);
                _setStage(code(VpnStage::connected));
            }
        } else if (_stage == code(VpnStage::reconnect)) {
            if (!rejected)
                _setStage(code(VpnStage::connected));
        } else if (_stage == code(VpnStage::connected) && rejected && waiting) {
            if (!_beginHealing(*name, "has had no handshake for longer than the reject time"))
                _setStage(code(VpnStage::reconnect));
        }
    }
    _scheduleWatch();
}

}  // namespace vant::tunneld
