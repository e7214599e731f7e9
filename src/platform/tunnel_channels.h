#pragma once

#include "services/tunnel_plugin.h"

namespace vant {

// Registers this platform's channels to the privileged tunnel helper as the factory of
// the process's TunnelPlugin. Called once by the process entry, before the app root starts.
void registerPlatformTunnelChannels();

}  // namespace vant
