#pragma once

#include "services/tunnel_channel.h"

#include <QString>
#include <QVariant>

#include <functional>
#include <memory>

namespace vant {

struct TunnelChannels {
    std::shared_ptr<TunnelControlChannel> control;
    std::shared_ptr<TunnelStageChannel> stages;
};

// Thin adapter over the tunnel plug-in's two channels: the calls "initialize", "start",
// "stop", "stage" and the stream of stage events. One exists per process (`instance()`),
// made on first use from the registered channel factory; tests build their own.
class TunnelPlugin {
public:
    explicit TunnelPlugin(TunnelChannels channels);

    // The process's plug-in. The platform registers its channel factory before first use.
    static TunnelPlugin& instance();
    static void registerChannelFactory(std::function<TunnelChannels()> factory);

    // Each call fails with PlatformException when the native side rejects it.
    QCoro::Task<void> initialize(QString interfaceName, QString displayName);
    QCoro::Task<void> start(QString serverAddress, QString wgQuickConfig, QString providerBundleIdentifier);
    QCoro::Task<void> stop();
    // The current stage's code, or null.
    QCoro::Task<QVariant> stage();

    // Subscribes to stage events (listen); cancelStageEvents sends the cancel message.
    void listenStageEvents(TunnelStageChannel::Handler onEvent);
    void cancelStageEvents();

private:
    TunnelChannels _channels;
};

}  // namespace vant
