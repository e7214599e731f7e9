#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QLoggingCategory>
#include <QObject>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>

namespace vant::tunneld {

// Time stamps of the helper's steps for the benchmark (scripts/bench), off unless the logging
// rules switch on "vant.timing". Programs and stages only: never an argument's value.
Q_DECLARE_LOGGING_CATEGORY(lcTiming)

struct ProcessResult {
    bool ran = false;  // started and ended by itself within the time limit
    bool cancelled = false;  // killed because its operation was cancelled
    int exitCode = -1;
    QByteArray standardOutput;
    QByteArray standardError;
    bool ok() const { return ran && exitCode == 0; }
};

// Cancels an operation: every child process it runs is killed (with its own children), and
// the operation sees `isCancelled()` from then on. Shared by the operation and whoever may
// cancel it.
class Cancellation : public QObject {
    Q_OBJECT
public:
    void cancel();
    bool isCancelled() const { return _cancelled; }

signals:
    void cancelled();

private:
    bool _cancelled = false;
};

// Runs a program without a shell; `input` goes to its standard input. The child runs in a
// process group of its own that is killed as a whole when `timeout` passes or `cancellation`
// fires, and it is killed when the helper dies. Arguments must never carry secrets (they are
// visible to every local user): secrets go through files or stdin.
QCoro::Task<ProcessResult> runProcess(QString program, QStringList arguments, QByteArray input = {},
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                      std::shared_ptr<Cancellation> cancellation = {});

// Starts `executable` (a full path) detached from the helper, standard streams on /dev/null:
// not the helper's child (nothing to reap), it outlives the helper, and it leads a process
// group of its own inside the helper's session. Answers its process id, or 0.
qint64 startDetachedInGroup(const QString& executable, const QStringList& arguments,
                            const QProcessEnvironment& environment);

// An argument list built without a braced list (which GCC mishandles inside coroutines).
template <typename... Items>
QStringList arguments(Items&&... items)
{
    QStringList list;
    (list.append(QString(std::forward<Items>(items))), ...);
    return list;
}

// A program's standard error cut to something fit for the helper's log, keys hidden.
QString logExcerpt(const QByteArray& standardError);

}  // namespace vant::tunneld
