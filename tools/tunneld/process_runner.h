#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <chrono>

namespace vant::tunneld {

struct ProcessResult {
    bool ran = false;  // started and ended by itself within the time limit
    int exitCode = -1;
    QByteArray standardOutput;
    QByteArray standardError;
    bool ok() const { return ran && exitCode == 0; }
};

// Runs a program without a shell; `input` goes to its standard input. Arguments must never
// carry secrets (they are visible to every local user): secrets go through files or stdin.
QCoro::Task<ProcessResult> runProcess(QString program, QStringList arguments, QByteArray input = {},
                                      std::chrono::milliseconds timeout = std::chrono::seconds(30));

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
