#pragma once

#include "utils/delay.h"

#include <QList>

#include <chrono>
#include <memory>

namespace vant::test {

// A Delay for tests against a real process (the tunnel helper), where a pause must really
// wait for something. While the gate is closed a pause ends only when the test opens it, or
// when the waiting code gives the pause up by itself (the VPN service ends its poll pause on
// a stage event); while it is open every pause ends after one turn of the event loop, as
// with FakeDelay. Records every requested pause.
class GateDelay {
public:
    GateDelay();
    // Opens the gate for good: a pause still waiting on a delay handed out ends now.
    ~GateDelay();
    GateDelay(const GateDelay&) = delete;
    GateDelay& operator=(const GateDelay&) = delete;

    Delay delay() const;
    // Ends every waiting pause at once and lets the later ones pass.
    void open();
    // Later pauses wait again.
    void close();

    int waiting() const;
    QList<std::chrono::milliseconds> requested() const;

private:
    struct State;
    std::shared_ptr<State> _state;
};

}  // namespace vant::test
