/*
 * Provides delay functions whose pauses last until the test opens the gate, which starts closed.
 * Pauses wait in a list in the shared State, and opening settles them all.
 */
#include "support/gate_delay.h"

#include "utils/lifetime.h"

#include <QCoro/QCoroTimer>

#include <utility>

namespace vant::test {

struct GateDelay::State {
    bool open = false;
    QList<std::shared_ptr<detail::Settlement>> waiting;
    QList<std::chrono::milliseconds> requested;

    void release()
    {
        // Settling resumes the pause at once; it may ask for the next one meanwhile.
        const auto released = std::exchange(waiting, {});
        for (const auto& pause : released)
            pause->settle();
    }
};

GateDelay::GateDelay() : _state(std::make_shared<State>()) {}

// Lets waiting coroutines finish instead of staying suspended. The gate stays open for delay
// functions that outlive this object.
GateDelay::~GateDelay() { open(); }

Delay GateDelay::delay() const
{
    auto state = _state;
    return [state](std::chrono::milliseconds duration) -> QCoro::Task<void> {
        state->requested.append(duration);
        // Even an open gate costs one turn of the event loop, so the caller never continues
        // synchronously.
        if (state->open) {
            co_await QCoro::sleepFor(std::chrono::milliseconds(0));
            co_return;
        }
        auto pause = std::make_shared<detail::Settlement>();
        state->waiting.append(pause);
        co_await *pause;
    };
}

void GateDelay::open()
{
    // Set before releasing, since a resumed coroutine may ask for its next pause at once and must
    // find the gate open.
    _state->open = true;
    _state->release();
}

void GateDelay::close() { _state->open = false; }

int GateDelay::waiting() const { return int(_state->waiting.size()); }

QList<std::chrono::milliseconds> GateDelay::requested() const { return _state->requested; }

}  // namespace vant::test
