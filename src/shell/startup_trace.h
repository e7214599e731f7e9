#pragma once

#include "utils/logging.h"

class QQuickWindow;

namespace vant {

// Time stamps of the client's start-up and of what the user sees change, for the benchmark
// (scripts/bench), under lcTiming (utils/logging.h). Nothing is written while it is off.

// One stamp: "phase <name>".
void stampPhase(const char* name);

// Stamps, while the category is on: the window shown and hidden, and every frame swapped (the
// first one marked). Does nothing when the category is off.
void traceWindow(QQuickWindow* window);

// While the category is on: one stamp with the centre of the connect button in window
// coordinates, as soon as the shown screen has one (looked for during a few seconds).
void traceConnectButton(QQuickWindow* window);

}  // namespace vant
