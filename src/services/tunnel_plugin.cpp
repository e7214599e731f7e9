#include "services/tunnel_plugin.h"

#include "tunnelwire/tunnel_protocol.h"

#include <QVariantMap>


namespace vant {

PlatformException::PlatformException(QString code, QString message)
    : _code(std::move(code)), _message(std::move(message))
{
}

QString PlatformException::description() const
{
    // Both values go in with one arg() call, so a "%1" inside either stays as it is: "x" and
    // "50%1" give "PlatformException(x, 50%1)".
    return QStringLiteral("PlatformException(%1, %2)").arg(_code, _message);
}

namespace {

// Stands in for the channels when the platform registered none: every call fails the
// way a call to a missing native side fails, and no event ever arrives.
class MissingChannels final : public TunnelControlChannel, public TunnelStageChannel {
public:
    QCoro::Task<QVariant> invokeMethod(QString method, QVariant) override
    {
        Q_UNUSED(method);
        // The co_return below makes this a coroutine, so the exception is kept in the task and
        // reaches the caller at co_await, not at the call.
        throw PlatformException(QStringLiteral("service_unavailable"), tunnelwire::serviceNotRunningText());
        co_return QVariant();
    }
    void listen(Handler) override {}
    void cancel() override {}
};

std::function<TunnelChannels()>& channelFactory()
{
    // Built on first use, so a registration during static initialization finds it ready.
    static std::function<TunnelChannels()> factory;
    return factory;
}

}  // namespace

TunnelPlugin::TunnelPlugin(TunnelChannels channels) : _channels(std::move(channels))
{
    if (!_channels.control || !_channels.stages) {
        // One object fills either gap; a channel that was supplied is kept.
        auto missing = std::make_shared<MissingChannels>();
        if (!_channels.control)
            _channels.control = missing;
        if (!_channels.stages)
            _channels.stages = missing;
    }
}

void TunnelPlugin::registerChannelFactory(std::function<TunnelChannels()> factory)
{
    channelFactory() = std::move(factory);
}

TunnelPlugin& TunnelPlugin::instance()
{
    // The factory is read once, on the first call; registering another later does not change this
    // plug-in.
    static TunnelPlugin plugin(channelFactory() ? channelFactory()() : TunnelChannels{});
    return plugin;
}

QCoro::Task<void> TunnelPlugin::initialize(QString interfaceName, QString displayName)
{
    QVariantMap arguments{
        {QStringLiteral("localizedDescription"), interfaceName},
        {QStringLiteral("win32ServiceName"), interfaceName},
        {QStringLiteral("vpnName"), displayName},
        {QStringLiteral("groupId"), QVariant()},
    };
    // The copy lives in the coroutine frame and keeps the channel alive while the call is pending,
    // even if this plug-in is destroyed.
    auto control = _channels.control;
    co_await control->invokeMethod(QStringLiteral("initialize"), QVariant(std::move(arguments)));
}

QCoro::Task<void> TunnelPlugin::start(QString serverAddress, QString wgQuickConfig,
                                      QString providerBundleIdentifier)
{
    QVariantMap arguments{
        {QStringLiteral("serverAddress"), serverAddress},
        {QStringLiteral("wgQuickConfig"), wgQuickConfig},
        {QStringLiteral("providerBundleIdentifier"), providerBundleIdentifier},
    };
    auto control = _channels.control;
    co_await control->invokeMethod(QStringLiteral("start"), QVariant(std::move(arguments)));
}

QCoro::Task<void> TunnelPlugin::stop()
{
    auto control = _channels.control;
    co_await control->invokeMethod(QStringLiteral("stop"));
}

QCoro::Task<QVariant> TunnelPlugin::stage()
{
    auto control = _channels.control;
    co_return co_await control->invokeMethod(QStringLiteral("stage"));
}

void TunnelPlugin::listenStageEvents(TunnelStageChannel::Handler onEvent)
{
    _channels.stages->listen(std::move(onEvent));
}

void TunnelPlugin::cancelStageEvents()
{
    _channels.stages->cancel();
}

}  // namespace vant
