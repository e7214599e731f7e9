#include "tunnel_daemon.h"

#include "platform/tunnel_protocol.h"

#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>

namespace vant::tunneld {

using namespace Qt::Literals::StringLiterals;

using namespace tunnelwire;

struct TunnelDaemon::Client {
    QLocalSocket* socket = nullptr;
    LineSplitter lines;
    bool authorized = false;
    bool listening = false;
};

namespace {

// A refused request: the wire error to answer with.
struct Refusal {
    WireError error;
};

[[noreturn]] void refuse(const char* code, QString message)
{
    throw Refusal{{QString::fromLatin1(code), std::move(message)}};
}

QString stageOf(LinkState state)
{
    switch (state) {
    case LinkState::absent:
        return u"disconnected"_s;
    case LinkState::waitingForHandshake:
        return u"connecting"_s;
    case LinkState::handshaken:
        return u"connected"_s;
    }
    return u"disconnected"_s;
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

}  // namespace

TunnelDaemon::TunnelDaemon(std::unique_ptr<TunnelBackend> backend, PeerAuthorizer authorizer, Options options)
    : _backend(std::move(backend)), _authorizer(std::move(authorizer)), _options(options)
{
    _handshakeWatch.setInterval(_options.handshakeWatchInterval);
    QObject::connect(&_handshakeWatch, &QTimer::timeout, this, [this] {
        if (_handshakeWatchEnd.hasExpired())
            _handshakeWatch.stop();
        else if (!_watching)
            _watchHandshake();
    });
}

TunnelDaemon::~TunnelDaemon()
{
    for (auto* client : std::as_const(_clients))
        delete client;
}

std::optional<QString> TunnelDaemon::listen(const QString& socketPath)
{
    _server = new QLocalServer(this);
    QLocalServer::removeServer(socketPath);
    if (!_server->listen(socketPath))
        return u"cannot listen on %1: %2"_s.arg(socketPath, _server->errorString());
    if (auto failure = restrictSocket(_server->fullServerName(), _authorizer.groupId()))
        return failure;
    QObject::connect(_server, &QLocalServer::newConnection, this, &TunnelDaemon::_onNewConnection);
    return std::nullopt;
}

void TunnelDaemon::_onNewConnection()
{
    while (auto* socket = _server->nextPendingConnection()) {
        auto* client = new Client;
        client->socket = socket;
        const auto refusal = _authorizer.refusal(socket->socketDescriptor());
        client->authorized = !refusal;
        if (refusal)
            qWarning("tunneld: refused a client: %s", qPrintable(*refusal));
        _clients.append(client);
        QObject::connect(socket, &QLocalSocket::readyRead, this, [this, client] { _onReadyRead(client); });
        QObject::connect(socket, &QLocalSocket::disconnected, this, [this, client] {
            _clients.removeOne(client);
            client->socket->deleteLater();
            delete client;
        });
        if (socket->bytesAvailable() > 0)
            _onReadyRead(client);
    }
}

void TunnelDaemon::_onReadyRead(Client* client)
{
    client->lines.append(client->socket->readAll());
    while (auto line = client->lines.next()) {
        const auto parsed = parseRequest(*line);
        if (!client->authorized) {
            client->socket->write(encodeError(parsed.request.id,
                                              {QString::fromLatin1(unauthorized),
                                               u"Нет права управлять туннелем VANT"_s}));
            client->socket->disconnectFromServer();
            return;
        }
        if (parsed.error) {
            client->socket->write(encodeError(parsed.request.id, *parsed.error));
            continue;
        }
        _handle(client->socket, parsed.request.id, parsed.request.method, parsed.request.args);
    }
    if (client->lines.overflowed()) {
        client->socket->write(encodeError(QJsonValue::Null, {QString::fromLatin1(badRequest),
                                                             u"Слишком длинное сообщение"_s}));
        client->socket->disconnectFromServer();
    }
}

QCoro::Task<void> TunnelDaemon::_handle(QPointer<QLocalSocket> socket, QJsonValue id, QString method, QJsonValue args)
{
    // Start and stop answer from the queue when they are done; the rest answer here.
    std::optional<QByteArray> reply;
    try {
        const auto arguments = args.toObject();
        if (method == QLatin1String("initialize")) {
            if (!args.isObject())
                refuse(invalidArguments, u"Нужны аргументы initialize"_s);
            const auto interfaceName = textArgument(arguments, "localizedDescription", true);
            const auto serviceName = textArgument(arguments, "win32ServiceName", false);
            const auto displayName = textArgument(arguments, "vpnName", true);
            if (!isValidInterfaceName(interfaceName) || (!serviceName.isEmpty() && !isValidInterfaceName(serviceName)))
                refuse(invalidArguments, u"Недопустимое имя интерфейса"_s);
            if (!isValidDisplayName(displayName))
                refuse(invalidArguments, u"Недопустимое имя VPN"_s);
            if (_interfaceName && *_interfaceName != interfaceName && (_running || _stage != QLatin1String("disconnected")))
                refuse(busy, u"Туннель с другим именем ещё работает"_s);
            _interfaceName = interfaceName;
            _displayName = displayName;
            reply = encodeResult(id, QJsonValue::Null);
        } else if (method == QLatin1String("stage")) {
            if (!_interfaceName)
                refuse(notInitialized, u"Служба VANT не инициализирована"_s);
            const auto stage = co_await _currentStage();
            reply = encodeResult(id, stage);
        } else if (method == QLatin1String("start")) {
            if (!_interfaceName)
                refuse(notInitialized, u"Служба VANT не инициализирована"_s);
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
            _enqueue([this, socket, id, interfaceName = *_interfaceName, config]() -> QCoro::Task<void> {
                QByteArray answer;
                try {
                    co_await _start(interfaceName, config);
                    answer = encodeResult(id, QJsonValue::Null);
                } catch (const BackendError& error) {
                    answer = encodeError(id, {QString::fromLatin1(tunnelFailed), error.message});
                }
                if (socket)
                    socket->write(answer);
            });
        } else if (method == QLatin1String("stop")) {
            if (!_interfaceName)
                refuse(notInitialized, u"Служба VANT не инициализирована"_s);
            _enqueue([this, socket, id, interfaceName = *_interfaceName]() -> QCoro::Task<void> {
                QByteArray answer;
                try {
                    co_await _stop(interfaceName);
                    answer = encodeResult(id, QJsonValue::Null);
                } catch (const BackendError& error) {
                    answer = encodeError(id, {QString::fromLatin1(tunnelFailed), error.message});
                }
                if (socket)
                    socket->write(answer);
            });
        } else if (method == QLatin1String("listen") || method == QLatin1String("cancel")) {
            for (auto* client : std::as_const(_clients)) {
                if (client->socket == socket)
                    client->listening = method == QLatin1String("listen");
            }
            reply = encodeResult(id, QJsonValue::Null);
        } else {
            refuse(unknownMethod, u"Неизвестный метод"_s);
        }
    } catch (const Refusal& refusal) {
        reply = encodeError(id, refusal.error);
    } catch (const std::exception& error) {
        qWarning("tunneld: %s failed: %s", qPrintable(method), error.what());
        reply = encodeError(id, {QString::fromLatin1(tunnelFailed), u"Внутренняя ошибка службы VANT"_s});
    }
    if (reply && socket)
        socket->write(*reply);
}

QCoro::Task<QJsonValue> TunnelDaemon::_currentStage()
{
    // While an operation runs its stage is the truth; otherwise look at the system, which
    // also reports a tunnel left up by an earlier run.
    if (!_running && _interfaceName) {
        const auto state = co_await _backend->probe(*_interfaceName);
        if (!_running)
            _setStage(stageOf(state));
    }
    co_return _stage;
}

void TunnelDaemon::_enqueue(Operation operation)
{
    _queue.append(std::move(operation));
    if (!_running)
        _runQueue();
}

QCoro::Task<void> TunnelDaemon::_runQueue()
{
    _running = true;
    while (!_queue.isEmpty()) {
        auto operation = _queue.takeFirst();
        try {
            co_await operation();
        } catch (const std::exception& error) {
            qWarning("tunneld: operation failed: %s", error.what());
        }
    }
    _running = false;
}

QCoro::Task<void> TunnelDaemon::_start(QString interfaceName, TunnelConfig config)
{
    // A tunnel that is up (ours or left from an earlier run) is replaced. (Awaited results go
    // into locals first: GCC 12 miscompiles a co_await inside a condition.)
    const LinkState before = co_await _backend->probe(interfaceName);
    if (before != LinkState::absent) {
        _setStage(u"disconnecting"_s);
        co_await _backend->down(interfaceName);
    }
    _setStage(u"prepare"_s);
    qInfo("tunneld: bringing %s up (%s)", qPrintable(interfaceName), qPrintable(_backend->name()));
    try {
        co_await _backend->up(interfaceName, config);
    } catch (const BackendError&) {
        _setStage(u"disconnected"_s);
        throw;
    }
    const LinkState after = co_await _backend->probe(interfaceName);
    _setStage(stageOf(after));
}

QCoro::Task<void> TunnelDaemon::_stop(QString interfaceName)
{
    const LinkState link = co_await _backend->probe(interfaceName);
    if (link == LinkState::absent) {
        co_await _backend->down(interfaceName);  // leftovers such as the configuration file
        _setStage(u"disconnected"_s);
        co_return;
    }
    _setStage(u"disconnecting"_s);
    qInfo("tunneld: bringing %s down", qPrintable(interfaceName));
    std::exception_ptr failure;
    try {
        co_await _backend->down(interfaceName);
    } catch (const BackendError&) {
        failure = std::current_exception();
    }
    if (failure) {
        const LinkState link = co_await _backend->probe(interfaceName);
        _setStage(stageOf(link));
        std::rethrow_exception(failure);
    }
    _setStage(u"disconnected"_s);
}

void TunnelDaemon::_setStage(const QString& stage)
{
    // Look for the first handshake only while one is awaited, and not for ever.
    if (stage == QLatin1String("connecting")) {
        if (_stage != stage)
            _handshakeWatchEnd.setRemainingTime(_options.handshakeWatchLimit);
        if (!_handshakeWatch.isActive() && !_handshakeWatchEnd.hasExpired())
            _handshakeWatch.start();
    } else
        _handshakeWatch.stop();
    if (stage == _stage)
        return;
    _stage = stage;
    const auto event = encodeEvent(u"stage"_s, stage);
    for (auto* client : std::as_const(_clients)) {
        if (client->listening)
            client->socket->write(event);
    }
}

QCoro::Task<void> TunnelDaemon::_watchHandshake()
{
    _watching = true;
    if (!_running && _interfaceName) {
        const auto state = co_await _backend->probe(*_interfaceName);
        if (!_running)
            _setStage(stageOf(state));
    }
    _watching = false;
}

}  // namespace vant::tunneld
