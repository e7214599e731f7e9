#pragma once

#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace vant::test {

// Thrown by awaitTask when the task did not finish in time.
struct AwaitTimeout : std::runtime_error {
    AwaitTimeout() : std::runtime_error("task did not finish before the timeout") {}
};

namespace detail {
// What the capturing coroutine leaves for awaitTask. Shared: a task that outlives a timed-out
// wait still finds it, and by then no loop to quit.
template <typename T>
struct Outcome {
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
    QEventLoop* loop = nullptr;
};
template <>
struct Outcome<void> {
    bool done = false;
    std::exception_ptr error;
    QEventLoop* loop = nullptr;
};

template <typename T>
QCoro::Task<void> capture(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> out)
{
    try {
        if constexpr (std::is_void_v<T>)
            co_await std::move(task);
        else
            out->value.emplace(co_await std::move(task));
    } catch (...) {
        out->error = std::current_exception();
    }
    out->done = true;
    if (out->loop)
        out->loop->quit();
}
}  // namespace detail

// Runs the event loop until `task` ends and returns its value or rethrows its failure.
// Unlike QCoro::waitFor, a throwing task does not hang the caller. A task still running at
// the timeout goes on on its own: it keeps what it writes to and points at nothing of this
// call's stack.
template <typename T>
T awaitTask(QCoro::Task<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
    auto outcome = std::make_shared<detail::Outcome<T>>();
    auto runner = detail::capture<T>(std::move(task), outcome);
    if (!outcome->done) {
        QEventLoop loop;
        outcome->loop = &loop;
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        timer.start(timeout);
        loop.exec();
        outcome->loop = nullptr;
    }
    if (!outcome->done)
        throw AwaitTimeout();
    if (outcome->error)
        std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*outcome->value);
}

// Runs the event loop until `condition` holds or the timeout passes; answers the condition.
bool spinUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Lets already queued events run (zero-timers, finished replies, posted calls).
void processEvents(int rounds = 5);

}  // namespace vant::test
