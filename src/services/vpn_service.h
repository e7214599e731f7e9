#pragma once

#include "tunnelwire/tunnel_protocol.h"
#include "services/tunnel_plugin.h"
#include "utils/delay.h"
#include "utils/error.h"
#include "utils/lifetime.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QVariant>

#include <chrono>
#include <memory>
#include <optional>

namespace vant {

// The tunnel's enumerations live in their own meta-object namespace, which QML knows as
// `Vpn` (screens/state/app_scope.h), apart from the client's other registered namespaces. They are
// also visible as vant::VpnConnectionState and vant::VpnStage.
namespace vpn {
Q_NAMESPACE
// QML reaches the values only through the enumeration's name (Vpn.VpnConnectionState.connected).
Q_CLASSINFO("RegisterEnumClassesUnscoped", "false")

// The client's view of the tunnel. The order is fixed: screens choose texts by it.
enum class VpnConnectionState { disconnected, connecting, connected, disconnecting, error };
Q_ENUM_NS(VpnConnectionState)

// The tunnel's stage as the plug-in reports it; the stages and their wire words are the
// wire format's (tunnelwire/tunnel_protocol.h), which the tunnel helper shares.
using tunnelwire::VpnStage;
using tunnelwire::stageCode;
// The connection state that a polled stage gives (denied gives error).
VpnConnectionState polledState(VpnStage stage);
// A "stage" reply: null or an unknown text gives disconnected.
VpnStage decodePolledStage(const QVariant& reply);
// A stage event: "denied" gives disconnected, anything unknown (or not a text) noConnection.
VpnStage decodeStageEvent(const QVariant& event);

}  // namespace vpn

using vpn::VpnConnectionState;
using vpn::VpnStage;
using vpn::stageCode;
using vpn::polledState;
using vpn::decodePolledStage;
using vpn::decodeStageEvent;

// "VpnConnectionState.connected", "VpnStage.waitingConnection", ... Declared outside the
// enumerations' own namespace on purpose: argument-dependent lookup does not find them, so
// QTest's own toString (which prints Q_ENUM values) keeps working in QCOMPARE.
QString toString(VpnConnectionState state);
QString toString(VpnStage stage);

// The VPN service's own failure; carries the text (Russian for the user-facing cases).
class VpnStateException : public Error {
public:
    explicit VpnStateException(QString text);

    const QString& text() const { return _text; }
    // A short fixed prefix naming this kind of failure, followed by the text.
    QString description() const override;
    // The user reads the text alone.
    QString userMessage() const override { return _text; }

private:
    QString _text;
};

// The client's one controller of the WireGuard tunnel: holds its view of the tunnel
// (state and error text), drives the tunnel plug-in and signals each change of state.
class VpnService : public QObject {
    Q_OBJECT
    Q_PROPERTY(vant::vpn::VpnConnectionState state READ state NOTIFY stateChanged)
    Q_PROPERTY(QString errorMessage READ errorMessageText NOTIFY stateChanged)

public:
    static constexpr auto interfaceName = "zavo0";
    static constexpr auto displayName = "VANT";
    // Passed to the plug-in with "start" as "providerBundleIdentifier".
    static constexpr auto tunnelProviderIdentifier = "app.vant.desktop.WGExtension";

    // nullptr means the process's TunnelPlugin::instance(). The service keeps its own handle
    // on the plug-in's channels, so `plugin` itself need not outlive it.
    explicit VpnService(TunnelPlugin* plugin = nullptr, Delay delay = timerDelay(),
                        QObject* parent = nullptr);
    ~VpnService() override;

    VpnConnectionState state() const { return _state; }
    // True while connect or disconnect runs (not for a state taken over from the helper).
    bool procedureRunning() const { return _intent != VpnIntent::none; }
    std::optional<QString> errorMessage() const { return _errorMessage; }
    // The helper is rebuilding a tunnel that was connected (it reports `reconnect`): the state
    // is connecting, or error once the recovery has taken too long; it ends with connected,
    // a drop, or the user's stop.
    bool recovering() const { return _recovering; }
    // How long a recovery may take before the state says error (the helper goes on trying).
    static constexpr std::chrono::milliseconds recoveryLimit = std::chrono::minutes(2);
    // The error text, or an empty text when there is none (for property bindings).
    QString errorMessageText() const { return _errorMessage.value_or(QString()); }

    // Prepares the plug-in (once it has succeeded), subscribes to its stage events (once)
    // and takes over the tunnel's current stage. Fails with the plug-in's error.
    QCoro::Task<void> initialize();
    // Takes over the plug-in's current stage. Never fails.
    QCoro::Task<void> syncFromPlatform();
    // Makes sure the plug-in answers now: initializes it, or sends "initialize" again when it
    // was initialized before (a helper that went away fails here, before anything else).
    QCoro::Task<void> prepare();

    // Brings the tunnel up from a configuration text and waits until it is connected.
    QCoro::Task<void> connect(QString config);
    // Brings the tunnel down and verifies that it is down (stopping it twice at most).
    QCoro::Task<void> disconnect();
    // Whether a press of the connection control should disconnect. Never fails.
    QCoro::Task<bool> shouldDisconnectForToggle();

    // Cancels the stage subscription, starts a verified stop (without waiting) when a
    // tunnel is up or changing, and drops every listener of stateChanged. Returns at once.
    void dispose();

signals:
    // Emitted synchronously exactly when `state` takes a new value.
    void stateChanged();
    // The tunnel went down outside any procedure of the service (seen by a stage event or a
    // poll) while the state said connected; the state is disconnected by now.
    void connectionLost();
    // A connected tunnel is being rebuilt by the helper (the state is connecting by now).
    void recoveryStarted();
    // It is connected again.
    void recovered();
    // It has not come back within recoveryLimit (the state is error by now).
    void recoveryFailed();

private:
    enum class VpnIntent { none, connecting, disconnecting };
    // What a stop needs, shared so that a stop started by dispose() may outlive the service.
    struct Tunnel;

    void _applyPolledStage(VpnStage stage);
    void _onStage(VpnStage stage);
    // Outside a procedure: follows a tunnel that went down or came up by itself.
    void _reconcile(VpnStage stage);
    // After a connect whose tunnel could not be verified down: stops what the helper reports.
    void _cleanUpAfterFailedConnect(VpnStage stage);
    void _setState(VpnConnectionState state);
    void _startRecovery();
    void _endRecovery();
    QCoro::Task<void> _waitUntilConnected();
    static QCoro::Task<void> _stopTunnelWithVerification(std::shared_ptr<Tunnel> tunnel);
    static QCoro::Task<bool> _waitUntilStopped(std::shared_ptr<Tunnel> tunnel);
    // The pause between two polls; a stage event ends it early (also one that arrived while
    // the poll before it was answered, counted from `eventsBefore`).
    static QCoro::Task<void> _pause(std::shared_ptr<Tunnel> tunnel, quint64 eventsBefore);

    std::shared_ptr<Tunnel> _tunnel;
    bool _stageSubscription = false;
    VpnConnectionState _state = VpnConnectionState::disconnected;
    std::optional<QString> _errorMessage;
    bool _initialized = false;
    VpnIntent _intent = VpnIntent::none;
    bool _disposed = false;
    // A failed connect could not verify that its tunnel came down; a stop runs meanwhile.
    bool _cleanUpOwed = false;
    bool _cleaningUp = false;
    bool _recovering = false;
    quint64 _recoveries = 0;  // the current recovery's number, for its time limit
    // Every wait on the plug-in goes through it; ended by dispose() and the destructor.
    Lifetime _lifetime;
};

}  // namespace vant
