/*
 * Lets a coroutine stop waiting for a task that itself runs on, and recognises cancellations among
 * caught exceptions.
 */
#include "utils/lifetime.h"

namespace vant {

QString OperationCancelled::description() const
{
    return QStringLiteral("Операция прервана");
}

QCoro::Task<void> untilInterrupted(QCoro::Task<void> task, Interrupt& interrupt)
{
    auto outcome = std::make_shared<detail::Outcome<void>>();
    detail::runInto<void>(std::move(task), outcome);
    if (!outcome->done) {
        // As context object, the outcome takes this connection with it when destroyed, so the
        // lambda's raw pointer cannot outlive it.
        QObject::connect(&interrupt, &Interrupt::fired, outcome.get(),
                         [raw = outcome.get()] { raw->settle(); });
    }
    return detail::takeOutcome<void>(std::move(outcome));
}

bool isCancellation(std::exception_ptr error)
{
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const OperationCancelled&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace vant
