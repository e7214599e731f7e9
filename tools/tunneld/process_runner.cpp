#include "process_runner.h"

#include <QCoroProcess>
#include <QProcess>
#include <QRegularExpression>

#include <memory>

namespace vant::tunneld {

using namespace Qt::Literals::StringLiterals;

QCoro::Task<ProcessResult> runProcess(QString program, QStringList arguments, QByteArray input,
                                      std::chrono::milliseconds timeout)
{
    auto process = std::make_unique<QProcess>();
    process->setProgram(program);
    process->setArguments(arguments);
    ProcessResult result;
    process->start();
    if (!co_await qCoro(*process).waitForStarted(timeout))
        co_return result;
    if (!input.isEmpty())
        process->write(input);
    process->closeWriteChannel();
    if (!co_await qCoro(*process).waitForFinished(timeout)) {
        process->kill();
        process->waitForFinished(1000);
        co_return result;
    }
    result.ran = process->exitStatus() == QProcess::NormalExit;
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
