#pragma once

#include "utils/delay.h"

#include <QObject>
#include <QQueue>
#include <QString>

#include <chrono>
#include <functional>

namespace vant {

// The message queue of one window: messages are shown one after another, in the order in
// which they were asked for, each for the display time. The window's message bar shows
// `current` while `showing` is true.
class SnackBarQueue : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString current READ current NOTIFY currentChanged)
    Q_PROPERTY(bool showing READ showing NOTIFY currentChanged)
public:
    static constexpr std::chrono::milliseconds displayTime{4000};

    explicit SnackBarQueue(Delay delay = timerDelay(), QObject* parent = nullptr);

    void enqueue(const QString& message);
    QString current() const { return _current; }
    bool showing() const { return _showing; }
    qsizetype waiting() const { return _pending.size(); }

signals:
    void currentChanged();
    // Each message as it comes on screen.
    void shown(const QString& message);

private:
    QCoro::Task<void> _run();

    Delay _delay;
    QQueue<QString> _pending;
    QString _current;
    bool _showing = false;
    bool _running = false;
};

// The one way the client shows a transient message. `context` is the calling screen (or any
// object of it); the message goes to the queue of the window that holds that screen. When the
// screen is no longer mounted, nothing is shown.
class AppSnackBar {
public:
    static void text(QObject* context, const QString& message);

    // Maps a screen to its window's queue, or answers null when the screen is not mounted.
    // The user interface installs this once at start.
    using QueueResolver = std::function<SnackBarQueue*(QObject* context)>;
    static void setQueueResolver(QueueResolver resolver);
};

}  // namespace vant
