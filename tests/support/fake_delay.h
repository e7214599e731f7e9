#pragma once

#include "utils/delay.h"

#include <QList>

#include <chrono>
#include <memory>

namespace vant::test {

// A Delay for tests: records every requested pause and completes it without waiting
// (after one turn of the event loop, so other queued work interleaves as it would).
class FakeDelay {
public:
    FakeDelay();

    Delay delay() const;
    QList<std::chrono::milliseconds> requested() const;
    int count() const;
    void clear();

private:
    struct State;
    std::shared_ptr<State> _state;
};

}  // namespace vant::test
