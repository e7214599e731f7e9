/*
 * Defines the timing category, whose warning threshold silences debug stamps by default.
 */
#include "utils/logging.h"

namespace vant {

Q_LOGGING_CATEGORY(lcTiming, "vant.timing", QtWarningMsg)

}  // namespace vant
