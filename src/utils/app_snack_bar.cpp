/*
 * Shows messages one at a time per window: text() finds the window's queue through the installed
 * resolver, and enqueue() starts the _run() loop unless it is already draining.
 */
#include "utils/app_snack_bar.h"

#include <QPointer>

namespace vant {

SnackBarQueue::SnackBarQueue(Delay delay, QObject* parent) : QObject(parent), _delay(std::move(delay)) {}

void SnackBarQueue::enqueue(const QString& message)
{
    _pending.enqueue(message);
    if (!_running)
        _run();
}

QCoro::Task<void> SnackBarQueue::_run()
{
    _running = true;
    // The queue may be destroyed during the pause, so this guard is tested before members are
    // touched again.
    QPointer<SnackBarQueue> self(this);
    while (!_pending.isEmpty()) {
        _current = _pending.dequeue();
        _showing = true;
        emit currentChanged();
        emit shown(_current);
        try {
            co_await _delay(displayTime);
        } catch (...) {
            // A failed timer only cuts this message short.
        }
        if (!self)
            co_return;  // the window and its queue are gone
        _showing = false;
        emit currentChanged();
    }
    _running = false;
}

namespace {
AppSnackBar::QueueResolver& resolver()
{
    static AppSnackBar::QueueResolver instance;
    return instance;
}
}  // namespace

void AppSnackBar::text(QObject* context, const QString& message)
{
    // An empty std::function throws std::bad_function_call when called, so messages sent before a
    // resolver is installed are dropped.
    if (!context || !resolver())
        return;
    if (SnackBarQueue* queue = resolver()(context))
        queue->enqueue(message);
}

void AppSnackBar::setQueueResolver(QueueResolver resolver)
{
    ::vant::resolver() = std::move(resolver);
}

}  // namespace vant
