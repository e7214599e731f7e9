#pragma once

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>

namespace vant {

// An asynchronous pause. Every wait of the client's procedures (polling the tunnel,
// pausing between provisioning attempts) goes through one of these, so that tests can
// drive the schedule instead of sleeping.
using Delay = std::function<QCoro::Task<void>(std::chrono::milliseconds)>;

// A one-shot timer on the current thread's event loop.
Delay timerDelay();

}  // namespace vant
