#include "services/vpn_service.h"

#include "utils/wg_config.h"

#include <QMetaEnum>
#include <QPointer>
#include <QScopeGuard>

#include <array>
#include <chrono>
#include <utility>

namespace vant {

namespace vpn {

namespace {

// The connection state that each stage gives when polled, in the stages' order.
constexpr std::array<VpnConnectionState, 11> polledStates{
    VpnConnectionState::connected,     // connected
    VpnConnectionState::connecting,    // connecting
    VpnConnectionState::disconnecting, // disconnecting
    VpnConnectionState::disconnected,  // disconnected
    VpnConnectionState::connecting,    // waitingConnection
    VpnConnectionState::connecting,    // authenticating
    VpnConnectionState::connecting,    // reconnect
    VpnConnectionState::disconnected,  // noConnection
    VpnConnectionState::connecting,    // preparing
    VpnConnectionState::error,         // denied
    VpnConnectionState::disconnecting, // exiting
};
static_assert(polledStates.size() == std::size_t(VpnStage::exiting) + 1);

}  // namespace

VpnConnectionState polledState(VpnStage stage) { return polledStates.at(std::size_t(stage)); }

VpnStage decodePolledStage(const QVariant& reply)
{
    if (reply.isNull())
        return VpnStage::disconnected;
    return tunnelwire::stageWithCode(reply.toString()).value_or(VpnStage::disconnected);
}

VpnStage decodeStageEvent(const QVariant& event)
{
    if (event.typeId() != QMetaType::QString)
        return VpnStage::noConnection;
    const QString code = event.toString();
    if (code == u"denied")
        return VpnStage::disconnected;
    return tunnelwire::stageWithCode(code).value_or(VpnStage::noConnection);
}

}  // namespace vpn

namespace {

template <typename Enum>
QString enumText(Enum value)
{
    const QMetaEnum meta = QMetaEnum::fromType<Enum>();
    return QString::fromLatin1(meta.name()) + u'.' + QString::fromLatin1(meta.valueToKey(int(value)));
}

}  // namespace

QString toString(VpnConnectionState state) { return enumText(state); }
QString toString(VpnStage stage) { return enumText(stage); }

namespace {

using namespace std::chrono_literals;

constexpr auto pollInterval = 250ms;
constexpr int connectPolls = 60;
constexpr int stopPolls = 20;
constexpr int stopAttempts = 2;

const QString invalidConfigText = QStringLiteral("Некорректная конфигурация канала");
const QString deniedText = QStringLiteral("Разрешение VPN отклонено");
const QString connectTimeoutText = QStringLiteral("Не удалось подключиться. Попробуйте еще раз.");
const QString stopFailedText =
    QStringLiteral("Не удалось отключить VPN. Попробуйте запустить приложение от администратора.");
const QString stillRunningText = QStringLiteral("VPN tunnel is still running");
const QString recoveryFailedText = QStringLiteral(
    "Не удалось восстановить VPN-соединение. Интернет заблокирован, пока VPN не подключится. "
    "Нажмите кнопку, чтобы отключить VPN.");

bool isDown(VpnStage stage) { return stage == VpnStage::disconnected || stage == VpnStage::noConnection; }

bool isBusyOrUp(VpnConnectionState state)
{
    return state == VpnConnectionState::connected || state == VpnConnectionState::connecting ||
           state == VpnConnectionState::disconnecting;
}

}  // namespace

VpnStateException::VpnStateException(QString text) : _text(std::move(text)) {}

QString VpnStateException::description() const
{
    return QStringLiteral("Ошибка VPN: ") + _text;
}

struct VpnService::Tunnel {
    Tunnel(TunnelPlugin p, Delay d) : plugin(std::move(p)), delay(std::move(d)) {}

    TunnelPlugin plugin;
    Delay delay;
    // Fired on every stage event; counted so that a pause knows of one that came meanwhile.
    Interrupt stageEvent;
    quint64 stageEvents = 0;
};

VpnService::VpnService(TunnelPlugin* plugin, Delay delay, QObject* parent)
    : QObject(parent),
      _tunnel(std::make_shared<Tunnel>(plugin ? *plugin : TunnelPlugin::instance(), std::move(delay)))
{
}

// The stage handler holds a guarded pointer: an event after destruction reaches nobody.
// Waits still running end here, while the service still exists.
VpnService::~VpnService() { _lifetime.end(); }

QCoro::Task<void> VpnService::initialize()
{
    if (_initialized)
        co_return;
    co_await _lifetime.guard(
        _tunnel->plugin.initialize(QString::fromLatin1(interfaceName), QString::fromLatin1(displayName)));
    if (!_stageSubscription) {
        _tunnel->plugin.listenStageEvents([self = QPointer<VpnService>(this)](const QVariant& event) {
            if (self)
                self->_onStage(decodeStageEvent(event));
        });
        _stageSubscription = true;
    }
    _initialized = true;
    co_await syncFromPlatform();
}

QCoro::Task<void> VpnService::prepare()
{
    if (!_initialized) {
        co_await initialize();
        co_return;
    }
    co_await _lifetime.guard(
        _tunnel->plugin.initialize(QString::fromLatin1(interfaceName), QString::fromLatin1(displayName)));
}

QCoro::Task<void> VpnService::syncFromPlatform()
{
    if (!_initialized || _disposed)
        co_return;
    VpnStage stage;
    try {
        stage = decodePolledStage(co_await _lifetime.guard(_tunnel->plugin.stage()));
    } catch (...) {
        co_return;
    }
    try {
        _applyPolledStage(stage);
    } catch (...) {
        // A failing listener must not fail the take-over.
    }
}

void VpnService::_applyPolledStage(VpnStage stage)
{
    if (stage == VpnStage::denied)
        _errorMessage = deniedText;
    _setState(polledState(stage));
}

void VpnService::_onStage(VpnStage stage)
{
    // A procedure under way follows the tunnel by its own polls; a stage event only ends its
    // pause early. Outside a procedure the event is the tunnel's word on its state.
    if (_intent == VpnIntent::none && _initialized && !_disposed) {
        if (_cleanUpOwed)
            _cleanUpAfterFailedConnect(stage);
        else
            _reconcile(stage);
    }
    ++_tunnel->stageEvents;
    _tunnel->stageEvent.fire();
}

void VpnService::_startRecovery()
{
    _recovering = true;
    const quint64 number = ++_recoveries;
    _setState(VpnConnectionState::connecting);
    emit recoveryStarted();
    // Past the limit the window says so: the helper goes on trying, the protection holds, and
    // a press is the way out.
    [](QPointer<VpnService> self, std::shared_ptr<Tunnel> tunnel, quint64 number) -> QCoro::Task<void> {
        try {
            co_await self->_lifetime.guard(tunnel->delay(recoveryLimit));
        } catch (...) {
            co_return;
        }
        if (!self || !self->_recovering || self->_recoveries != number || self->_intent != VpnIntent::none
            || self->_state != VpnConnectionState::connecting)
            co_return;
        self->_errorMessage = recoveryFailedText;
        self->_setState(VpnConnectionState::error);
        emit self->recoveryFailed();
    }(QPointer<VpnService>(this), _tunnel, number);
}

void VpnService::_endRecovery()
{
    _recovering = false;
    ++_recoveries;
}

void VpnService::_reconcile(VpnStage stage)
{
    // A connected tunnel that the helper rebuilds: connecting (never PROTECTED meanwhile)
    // until it says connected again.
    if (stage == VpnStage::reconnect) {
        if (_state == VpnConnectionState::connected)
            _startRecovery();
        return;
    }
    // Outside a procedure, `connecting` or `disconnecting` can only come from a take-over of a
    // tunnel that was changing: it follows the tunnel to where it settles, or it would stay
    // on screen (and the round button refuse every press) for good.
    const bool changing =
        _state == VpnConnectionState::connecting || _state == VpnConnectionState::disconnecting;
    if (isDown(stage) && (_state == VpnConnectionState::connected || changing || _recovering)) {
        const bool lost = _state == VpnConnectionState::connected || _recovering;
        _endRecovery();
        _setState(VpnConnectionState::disconnected);
        if (lost)
            emit connectionLost();
    } else if (stage == VpnStage::connected
               && (_state == VpnConnectionState::disconnected || _state == VpnConnectionState::error || changing)) {
        const bool recovered = std::exchange(_recovering, false);
        ++_recoveries;
        _errorMessage.reset();
        _setState(VpnConnectionState::connected);
        if (recovered)
            emit this->recovered();
    }
}

void VpnService::_cleanUpAfterFailedConnect(VpnStage stage)
{
    if (isDown(stage)) {
        _cleanUpOwed = false;
        return;
    }
    // What a failed connect left behind is still there (the helper is back and reports it):
    // it comes down now, verified, without waiting; the state keeps the connect's error. A
    // stop that fails again is tried on the next event.
    if (std::exchange(_cleaningUp, true))
        return;
    [](QPointer<VpnService> self, std::shared_ptr<Tunnel> tunnel) -> QCoro::Task<void> {
        bool stopped = false;
        try {
            co_await _stopTunnelWithVerification(std::move(tunnel));
            stopped = true;
        } catch (...) {
        }
        if (self) {
            self->_cleaningUp = false;
            if (stopped)
                self->_cleanUpOwed = false;
        }
    }(QPointer<VpnService>(this), _tunnel);
}

void VpnService::_setState(VpnConnectionState state)
{
    if (state == _state)
        return;
    _state = state;
    emit stateChanged();
}

QCoro::Task<void> VpnService::connect(QString config)
{
    co_await initialize();

    _errorMessage.reset();
    _endRecovery();
    _intent = VpnIntent::connecting;
    _cleanUpOwed = false;  // the start replaces whatever is left
    _setState(VpnConnectionState::connecting);

    const auto endpoint = extractEndpoint(config);
    if (!endpoint) {
        _errorMessage = invalidConfigText;
        _intent = VpnIntent::none;
        _setState(VpnConnectionState::error);
        throw VpnStateException(invalidConfigText);
    }

    std::exception_ptr failure;
    try {
        co_await _lifetime.guard(
            _tunnel->plugin.start(*endpoint, config, QString::fromLatin1(tunnelProviderIdentifier)));
        co_await _waitUntilConnected();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (isCancellation(failure)) {
            _intent = VpnIntent::none;
            std::rethrow_exception(failure);
        }
        // "start" was sent: whatever it left behind comes down, verified, before the error
        // is shown, so that no half-made tunnel carries traffic under an error.
        bool cancelled = false;
        bool stopped = true;
        try {
            co_await _lifetime.guard(_stopTunnelWithVerification(_tunnel));
        } catch (...) {
            cancelled = isCancellation(std::current_exception());
            stopped = false;
        }
        // Not verified (the helper went away meanwhile): it comes down once the helper is back.
        _cleanUpOwed = !stopped && !cancelled;
        if (cancelled) {
            _intent = VpnIntent::none;
            std::rethrow_exception(failure);
        }
        if (_state != VpnConnectionState::error) {
            if (!_errorMessage)
                _errorMessage = userMessage(failure);
            _setState(VpnConnectionState::error);
        }
        _intent = VpnIntent::none;
        std::rethrow_exception(failure);
    }
    const auto resetIntent = qScopeGuard([this] { _intent = VpnIntent::none; });
    _setState(VpnConnectionState::connected);
}

QCoro::Task<void> VpnService::_waitUntilConnected()
{
    for (int poll = 0; poll < connectPolls; ++poll) {
        const quint64 eventsBefore = _tunnel->stageEvents;
        std::optional<VpnStage> stage;
        try {
            stage = decodePolledStage(co_await _lifetime.guard(_tunnel->plugin.stage()));
        } catch (...) {
            if (_state == VpnConnectionState::error || isCancellation(std::current_exception()))
                throw;
        }
        if (stage == VpnStage::connected)
            co_return;
        // The state moves to error in connect(), once the tunnel is verified down.
        if (stage == VpnStage::denied) {
            _errorMessage = deniedText;
            throw VpnStateException(deniedText);
        }
        co_await _lifetime.guard(_pause(_tunnel, eventsBefore));
    }
    _errorMessage = connectTimeoutText;
    throw VpnStateException(connectTimeoutText);
}

QCoro::Task<void> VpnService::_pause(std::shared_ptr<Tunnel> tunnel, quint64 eventsBefore)
{
    if (tunnel->stageEvents != eventsBefore)
        co_return;
    co_await untilInterrupted(tunnel->delay(pollInterval), tunnel->stageEvent);
}

QCoro::Task<void> VpnService::disconnect()
{
    if (!_initialized)
        co_await initialize();

    VpnStage stage = VpnStage::noConnection;
    try {
        stage = decodePolledStage(co_await _lifetime.guard(_tunnel->plugin.stage()));
    } catch (...) {
        // An unanswered poll counts as no connection.
        if (isCancellation(std::current_exception()))
            throw;
    }
    if (isDown(stage) && !isBusyOrUp(_state)) {
        _setState(VpnConnectionState::disconnected);
        co_return;
    }

    _errorMessage.reset();
    _endRecovery();
    _intent = VpnIntent::disconnecting;
    _cleanUpOwed = false;
    _setState(VpnConnectionState::disconnecting);

    std::exception_ptr failure;
    try {
        co_await _lifetime.guard(_stopTunnelWithVerification(_tunnel));
    } catch (...) {
        failure = std::current_exception();
    }
    const auto resetIntent = qScopeGuard([this] { _intent = VpnIntent::none; });
    if (!failure) {
        _setState(VpnConnectionState::disconnected);
        co_return;
    }
    if (isCancellation(failure))
        std::rethrow_exception(failure);
    // A helper that is not there (or refuses us) says so in its own words; a stop that
    // did not take effect gets the fixed text.
    bool platformFailure = false;
    try {
        std::rethrow_exception(failure);
    } catch (const PlatformException&) {
        platformFailure = true;
    } catch (...) {
    }
    _errorMessage = platformFailure ? userMessage(failure) : stopFailedText;
    _setState(VpnConnectionState::error);
    std::rethrow_exception(failure);
}

QCoro::Task<void> VpnService::_stopTunnelWithVerification(std::shared_ptr<Tunnel> tunnel)
{
    std::exception_ptr lastStopFailure;
    for (int attempt = 0; attempt < stopAttempts; ++attempt) {
        try {
            co_await tunnel->plugin.stop();
        } catch (...) {
            lastStopFailure = std::current_exception();
        }
        // Into a local first: GCC 12 miscompiles a co_await inside an if condition.
        const bool stopped = co_await _waitUntilStopped(tunnel);
        if (stopped)
            co_return;
    }
    if (lastStopFailure)
        std::rethrow_exception(lastStopFailure);
    throw VpnStateException(stillRunningText);
}

QCoro::Task<bool> VpnService::_waitUntilStopped(std::shared_ptr<Tunnel> tunnel)
{
    for (int poll = 0; poll < stopPolls; ++poll) {
        const quint64 eventsBefore = tunnel->stageEvents;
        bool down = false;
        try {
            const QVariant reply = co_await tunnel->plugin.stage();
            down = isDown(decodePolledStage(reply));
        } catch (...) {
            // Keep polling: the stop is judged by the stage alone.
        }
        if (down)
            co_return true;
        co_await _pause(tunnel, eventsBefore);
    }
    co_return false;
}

QCoro::Task<bool> VpnService::shouldDisconnectForToggle()
{
    if (_intent == VpnIntent::connecting)
        co_return false;
    if (_intent == VpnIntent::disconnecting)
        co_return true;
    // A tunnel taken over on its way up may stay there (a peer that never answers): no
    // procedure of ours runs, so the helper is asked like for any other state.
    if (_state == VpnConnectionState::disconnecting)
        co_return true;
    std::optional<VpnStage> stage;
    try {
        stage = decodePolledStage(co_await _lifetime.guard(_tunnel->plugin.stage()));
    } catch (...) {
        if (isCancellation(std::current_exception()))
            throw;
    }
    if (!stage)
        co_return _state == VpnConnectionState::connected || _recovering;
    // The plug-in's word holds: a press acts on the real tunnel, and a tunnel that went
    // away meanwhile is shown as gone.
    if (_intent == VpnIntent::none)
        _reconcile(*stage);
    // A tunnel being rebuilt holds the machine's traffic: a press is the user's way out.
    co_return *stage == VpnStage::connected || *stage == VpnStage::connecting
        || *stage == VpnStage::disconnecting || *stage == VpnStage::reconnect;
}

void VpnService::dispose()
{
    if (_disposed)
        return;
    _disposed = true;
    if (_stageSubscription) {
        _tunnel->plugin.cancelStageEvents();
        _stageSubscription = false;
    }
    if (isBusyOrUp(_state)) {
        // Started without waiting; it holds only the shared tunnel handle, never `this`,
        // and its outcome is not observed.
        [](std::shared_ptr<Tunnel> tunnel) -> QCoro::Task<void> {
            try {
                co_await _stopTunnelWithVerification(std::move(tunnel));
            } catch (...) {
            }
        }(_tunnel);
    }
    QObject::disconnect(this, &VpnService::stateChanged, nullptr, nullptr);
    QObject::disconnect(this, &VpnService::connectionLost, nullptr, nullptr);
    QObject::disconnect(this, &VpnService::recoveryStarted, nullptr, nullptr);
    QObject::disconnect(this, &VpnService::recovered, nullptr, nullptr);
    QObject::disconnect(this, &VpnService::recoveryFailed, nullptr, nullptr);
    // Procedures still waiting on the plug-in end now, with OperationCancelled.
    _lifetime.end();
}

}  // namespace vant
