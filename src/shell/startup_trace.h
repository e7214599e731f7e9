#pragma once

#include <QLoggingCategory>

class QQuickWindow;

namespace vant {

// Time stamps of the client's start-up and of what the user sees change, for the benchmark
// (scripts/bench). Off unless the logging rules switch on "vant.timing" (QT_LOGGING_RULES);
// then each stamp is one debug message, and the message pattern's "%{time boot}" gives its
// monotonic time. Nothing is written otherwise.
Q_DECLARE_LOGGING_CATEGORY(lcTiming)

// One stamp: "phase <name>".
void stampPhase(const char* name);

// Stamps, while the category is on: the window shown and hidden, and every frame swapped (the
// first one marked). Does nothing when the category is off.
void traceWindow(QQuickWindow* window);

// While the category is on: one stamp with the centre of the connect button in window
// coordinates, as soon as the shown screen has one (looked for during a few seconds).
void traceConnectButton(QQuickWindow* window);

}  // namespace vant
