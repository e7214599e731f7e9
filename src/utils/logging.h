#pragma once

#include <QLoggingCategory>

namespace vant {

// The client's time stamps for the benchmark (scripts/bench): start-up phases and frames,
// requests to the backend, calls to the tunnel helper. Off unless the logging rules switch on
// "vant.timing" (QT_LOGGING_RULES); then each stamp is one debug message, and the message
// pattern's "%{time boot}" gives its monotonic time. Stamps name methods, paths, statuses and
// stages only, never a value.
Q_DECLARE_LOGGING_CATEGORY(lcTiming)

}  // namespace vant
