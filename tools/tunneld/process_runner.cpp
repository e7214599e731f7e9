#include "process_runner.h"

#include <QCoroProcess>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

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
    const auto pid = process.processId();
    if (pid > 0)
        ::kill(-pid_t(pid), SIGKILL);  // the child leads its own group: its children go too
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
    // A process group of its own (killed as a whole), in the helper's session: a session of
    // its own would also put it in a scheduling group of its own (kernel.sched_autogroup_enabled).
    process->setChildProcessModifier([] {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    });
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

qint64 startDetachedInGroup(const QString& executable, const QStringList& arguments,
                            const QProcessEnvironment& environment)
{
    // Everything the children need is made before the fork: between fork and exec only
    // async-signal-safe calls.
    std::vector<QByteArray> argumentBytes{QFile::encodeName(executable)};
    for (const auto& argument : arguments)
        argumentBytes.push_back(argument.toLocal8Bit());
    std::vector<QByteArray> environmentBytes;
    for (const auto& entry : environment.toStringList())
        environmentBytes.push_back(entry.toLocal8Bit());
    std::vector<char*> argv, envp;
    for (auto& bytes : argumentBytes)
        argv.push_back(bytes.data());
    argv.push_back(nullptr);
    for (auto& bytes : environmentBytes)
        envp.push_back(bytes.data());
    envp.push_back(nullptr);

    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    int pidPipe[2];
    if (null < 0)
        return 0;
    if (::pipe2(pidPipe, O_CLOEXEC) != 0) {
        ::close(null);
        return 0;
    }
    // A double fork: the middle process ends at once, so the program is nobody's child here.
    // Not setsid (what a daemon usually does): a session of its own is a scheduling group of
    // its own (kernel.sched_autogroup_enabled), and wireguard-go carrying the traffic of the
    // processes beside the helper then waits for its group's turn on every packet's wake-up,
    // which cost a busy machine most of the tunnel's throughput.
    const pid_t middle = ::fork();
    if (middle == 0) {
        const pid_t program = ::fork();
        if (program == 0) {
            sigset_t none;
            ::sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            struct sigaction byDefault = {};
            byDefault.sa_handler = SIG_DFL;
            ::sigaction(SIGPIPE, &byDefault, nullptr);
            ::setpgid(0, 0);
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        const qint64 answer = program;
        [[maybe_unused]] const auto written = ::write(pidPipe[1], &answer, sizeof answer);
        ::_exit(0);
    }
    ::close(null);
    ::close(pidPipe[1]);
    qint64 pid = 0;
    if (middle > 0) {
        ssize_t got;
        do
            got = ::read(pidPipe[0], &pid, sizeof pid);
        while (got < 0 && errno == EINTR);
        if (got != ssize_t(sizeof pid) || pid < 0)
            pid = 0;
        while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    ::close(pidPipe[0]);
    return pid;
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
