/*
 * Gives TunnelPlugin a factory that looks up the server name whenever it runs.
 */
#include "platform/tunnel_channels.h"

#include "platform/tunnel_socket_channel.h"

namespace vant {

void registerPlatformTunnelChannels()
{
    TunnelPlugin::registerChannelFactory([] { return makeTunnelSocketChannels(tunnelHelperServerName()); });
}

}  // namespace vant
