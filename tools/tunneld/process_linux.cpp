// Child processes on Linux: a process group of their own inside the helper's session, killed
// with the helper, and killed as a whole group.

#include "process_runner.h"
#include "system_access.h"

#include <QFile>
#include <QProcess>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace vant::tunneld {

void startInOwnGroup(QProcess& process)
{
    // Not a session of its own: that would also be a scheduling group of its own
    // (kernel.sched_autogroup_enabled).
    process.setChildProcessModifier([] {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    });
}

void killProcessGroup(qint64 processId)
{
    if (processId > 0)
        ::kill(-pid_t(processId), SIGKILL);  // the child leads its own group: its children go too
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

}  // namespace vant::tunneld
