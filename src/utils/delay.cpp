#include "utils/delay.h"

#include <QCoro/QCoroTimer>

namespace vant {

Delay timerDelay()
{
    return [](std::chrono::milliseconds duration) -> QCoro::Task<void> {
        co_await QCoro::sleepFor(duration);
    };
}

}  // namespace vant
