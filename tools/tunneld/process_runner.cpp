#include "process_runner.h"

#include "system_access.h"

#include <QCoroProcess>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

namespace vant::tunneld {

using namespace Qt::Literals::StringLiterals;

Q_LOGGING_CATEGORY(lcTiming, "vant.timing", QtWarningMsg)

void Cancellation::cancel()
{
    if (_cancelled)
        return;
    _cancelled = true;
    emit cancelled();
}

namespace {

void killGroup(QProcess& process)
{
    killProcessGroup(process.processId());
    process.kill();
}

}  // namespace

QCoro::Task<ProcessResult> runProcess(QString program, QStringList arguments, QByteArray input,
                                      std::chrono::milliseconds timeout, std::shared_ptr<Cancellation> cancellation)
{
    ProcessResult result;
    if (cancellation && cancellation->isCancelled()) {
        result.cancelled = true;
        co_return result;
    }
    // A program that is not there fails at once (waiting for it to start would take the
    // whole time limit).
    const auto executable = QStandardPaths::findExecutable(program);
    if (executable.isEmpty()) {
        qWarning("tunneld: %s is not installed", qPrintable(program));
        co_return result;
    }
    auto process = std::make_unique<QProcess>();
    process->setProgram(executable);
    process->setArguments(arguments);
    startInOwnGroup(*process);
    if (cancellation) {
        QObject::connect(cancellation.get(), &Cancellation::cancelled, process.get(),
                         [process = process.get()] { killGroup(*process); });
    }
    qCDebug(lcTiming, "process %s %s started", qPrintable(program), qPrintable(arguments.value(0)));
    process->start();
    // Awaited results go into locals first: GCC 12 miscompiles a co_await inside a condition.
    const bool started = co_await qCoro(*process).waitForStarted(timeout);
    if (!started) {
        result.cancelled = cancellation && cancellation->isCancelled();
        co_return result;
    }
    if (!input.isEmpty())
        process->write(input);
    process->closeWriteChannel();
    const bool finished = co_await qCoro(*process).waitForFinished(timeout);
    result.cancelled = cancellation && cancellation->isCancelled();
    if (!finished) {
        killGroup(*process);
        co_await qCoro(*process).waitForFinished(std::chrono::seconds(2));
        co_return result;
    }
    qCDebug(lcTiming, "process %s %s ended", qPrintable(program), qPrintable(arguments.value(0)));
    result.ran = !result.cancelled && process->exitStatus() == QProcess::NormalExit;
    result.exitCode = process->exitCode();
    result.standardOutput = process->readAllStandardOutput();
    result.standardError = process->readAllStandardError();
    co_return result;
}

QString logExcerpt(const QByteArray& standardError)
{
    // Tools may quote what they were given; a WireGuard key never reaches the log.
    static const QRegularExpression key(u"[A-Za-z0-9+/]{42}[AEIMQUYcgkosw048]="_s);
    auto text = QString::fromUtf8(standardError).trimmed().replace(key, u"(key hidden)"_s);
    if (text.size() > 2000)
        text = text.left(2000) + u" …"_s;
    return text;
}

}  // namespace vant::tunneld
