#include "utils/delay.h"

#include <QCoro/QCoroTimer>
#include <QTimer>

namespace vant {

Delay timerDelay()
{
    return [](std::chrono::milliseconds duration) -> QCoro::Task<void> {
        // A precise timer: the pauses are lower bounds (2 s after a provisioning answer), and
        // Qt's default coarse timer may end one up to 5 % early.
        QTimer timer;
        timer.setTimerType(Qt::PreciseTimer);
        timer.setSingleShot(true);
        timer.start(duration);
        co_await timer;
    };
}

}  // namespace vant
