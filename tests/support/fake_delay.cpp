/*
 * Hands out delay functions that log each requested duration and then resume after a zero-length
 * sleep.
 */
#include "support/fake_delay.h"

#include <QCoro/QCoroTimer>

namespace vant::test {

struct FakeDelay::State {
    QList<std::chrono::milliseconds> requested;
};

FakeDelay::FakeDelay() : _state(std::make_shared<State>()) {}

Delay FakeDelay::delay() const
{
    // The function shares ownership of the log, so it can go on recording after the FakeDelay
    // itself is gone.
    auto state = _state;
    return [state](std::chrono::milliseconds duration) -> QCoro::Task<void> {
        state->requested.append(duration);
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    };
}

QList<std::chrono::milliseconds> FakeDelay::requested() const { return _state->requested; }
int FakeDelay::count() const { return int(_state->requested.size()); }
void FakeDelay::clear() { _state->requested.clear(); }

}  // namespace vant::test
