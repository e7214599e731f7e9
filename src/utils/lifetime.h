#pragma once

#include "utils/error.h"

#include <QCoro/QCoroTask>
#include <QObject>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace vant {

// A wait that was given up: its owner went away, or was disposed, before the wait ended.
class OperationCancelled : public Error {
public:
    QString description() const override;
};

namespace detail {

// Where a detached task leaves its outcome. It settles once: when the outcome is there, or
// when the wait for it was given up. The waiting coroutine resumes synchronously, inside
// settle(), so that giving up a wait takes effect before the caller of settle() goes on.
class Settlement : public QObject {
public:
    bool done = false;
    std::exception_ptr error;
    std::coroutine_handle<> waiter;

    void settle(std::exception_ptr failure = nullptr)
    {
        if (done)
            return;
        done = true;
        error = failure;
        if (auto next = std::exchange(waiter, {}))
            next.resume();
    }

    struct Awaiter {
        Settlement* settlement;
        bool await_ready() const noexcept { return settlement->done; }
        void await_suspend(std::coroutine_handle<> handle) noexcept { settlement->waiter = handle; }
        void await_resume() const noexcept {}
    };
    Awaiter operator co_await() { return Awaiter{this}; }
};

template <typename T>
struct Outcome : Settlement {
    std::optional<T> value;
};
template <>
struct Outcome<void> : Settlement {};

// The waiter is resumed outside the handler: resuming other coroutines from inside a catch
// block would interleave their exception handling with this one's.
template <typename T>
QCoro::Task<void> runInto(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> outcome)
{
    std::exception_ptr failure;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
        } else {
            T value = co_await std::move(task);
            if (!outcome->done)
                outcome->value.emplace(std::move(value));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    outcome->settle(failure);
}

template <typename T>
QCoro::Task<T> takeOutcome(std::shared_ptr<Outcome<T>> outcome)
{
    co_await *outcome;
    if (outcome->error)
        std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<T>)
        co_return std::move(*outcome->value);
}

}  // namespace detail

// Something that can cut a wait short: each firing releases every wait tied to it at once.
class Interrupt : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    void fire() { emit fired(); }

signals:
    void fired();
};

// Waits for `task`, or until `interrupt` fires, whichever comes first. When interrupted, the
// task goes on by itself and its outcome is dropped; the wait ends normally (for a task with a
// result, use Lifetime::guard instead).
QCoro::Task<void> untilInterrupted(QCoro::Task<void> task, Interrupt& interrupt);

// Ties the waits of a long-lived object to its life. Every external wait of the object's
// coroutines goes through guard(): when the object ends (end(), called by its disposal or
// destructor while it still exists), each guarded wait resumes at once with
// OperationCancelled, so that no coroutine of the object is ever resumed after it is gone;
// a guard() after the end fails at once. The awaited work itself goes on detached and its
// outcome is dropped.
class Lifetime : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~Lifetime() override { end(); }

    bool ended() const { return _ended; }
    void end()
    {
        if (_ended)
            return;
        _ended = true;
        emit ending();
    }

    template <typename T>
    QCoro::Task<T> guard(QCoro::Task<T> task)
    {
        if (_ended)
            throw OperationCancelled();
        auto outcome = std::make_shared<detail::Outcome<T>>();
        detail::runInto<T>(std::move(task), outcome);
        if (!outcome->done) {
            QObject::connect(this, &Lifetime::ending, outcome.get(), [raw = outcome.get()] {
                raw->settle(std::make_exception_ptr(OperationCancelled()));
            });
        }
        return detail::takeOutcome<T>(std::move(outcome));
    }

signals:
    void ending();

private:
    bool _ended = false;
};

// True when `error` is an OperationCancelled.
bool isCancellation(std::exception_ptr error);

}  // namespace vant
