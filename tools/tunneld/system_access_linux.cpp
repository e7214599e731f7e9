/*
 * Looks after the process itself: it prepares directories, turns signals into calls on the event
 * loop, and answers questions about rights, groups and limits. A signal travels from its handler
 * as one byte through a pipe to a socket notifier, which calls the function given to
 * handleHostRequests. The pipe's ends are process-wide, so a second call would replace them, and
 * the QCoreApplication must exist before the first.
 */
#include "system_access.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QSocketNotifier>
#include <QString>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstring>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace vant::tunneld {

QString defaultStateDirectory()
{
    return QStringLiteral("/run/vant/state");
}

std::optional<QString> groupIdOf(const QString& name)
{
    // The entry lies in storage that the next lookup may overwrite, so the number is copied out at
    // once.
    if (const auto* group = ::getgrnam(name.toLocal8Bit().constData()))
        return QString::number(group->gr_gid);
    return std::nullopt;
}

namespace {

std::optional<QString> prepareDirectory(const QString& directory, unsigned mode)
{
    const auto path = QFile::encodeName(directory);
    // Missing parents are made as well, open for reading so that clients reach the socket.
    const auto parent = QFileInfo(directory).absolutePath();
    // With only /run present, asking for /run/vant/state first makes /run/vant with 0755, then
    // `state` with its own mode.
    if (!QFileInfo(parent).isDir()) {
        if (auto failure = prepareDirectory(parent, 0755))
            return failure;
    }
    if (::mkdir(path.constData(), mode) != 0 && errno != EEXIST)
        return QStringLiteral("cannot create %1: %2").arg(directory, QString::fromLocal8Bit(std::strerror(errno)));
    struct stat info {};
    // lstat does not follow a symbolic link, so a link to a directory is refused too.
    if (::lstat(path.constData(), &info) != 0 || !S_ISDIR(info.st_mode))
        return QStringLiteral("%1 is not a directory").arg(directory);
    if (info.st_uid != ::geteuid())
        return QStringLiteral("%1 belongs to another user").arg(directory);
    if (info.st_mode & (S_IWGRP | S_IWOTH))
        return QStringLiteral("%1 is writable by others").arg(directory);
    // The mode given to mkdir passes through the umask: under 077 a wanted 0755 comes out as 0700
    // and is corrected here. An existing directory with 0755 where 0700 is wanted is narrowed the
    // same way.
    if ((info.st_mode & 07777) != mode && ::chmod(path.constData(), mode) != 0)
        return QStringLiteral("cannot set the mode of %1").arg(directory);
    return std::nullopt;
}

}  // namespace

std::optional<QString> prepareOwnDirectory(const QString& directory, DirectoryAccess access)
{
    return prepareDirectory(directory, access == DirectoryAccess::helperOnly ? 0700 : 0755);
}

void restrictFileCreation()
{
    ::umask(077);
}

namespace {
int signalPipe[2] = {-1, -1};

// Every signal whose default action ends the process and that can be caught, but SIGPIPE
// (a peer gone, answered where it happens) and the faults (SIGSEGV and the like).
const std::vector<int>& terminatingSignals()
{
    static const std::vector<int> numbers{SIGHUP,  SIGINT,    SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM,
                                          SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR};
    return numbers;
}


void onSignal(int number)
{
    // A signal number fits one byte, and write() is among the few calls allowed in a signal
    // handler. When the pipe is full the byte is dropped.
    const char byte = char(number);
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}
}  // namespace

void handleHostRequests(std::function<void(HostRequest, const QString&)> handler)
{
    // The writing end never blocks: a burst of signals must not hang the signal handler.
    if (::pipe2(signalPipe, O_CLOEXEC) != 0 || ::fcntl(signalPipe[1], F_SETFL, O_NONBLOCK) != 0)
        return;
    // Set up before the signals are redirected, so that the handler finds a pipe with a reader.
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, QCoreApplication::instance(), [handler] {
        char byte = 0;
        if (::read(signalPipe[0], &byte, 1) == 1)
            handler(byte == SIGUSR1 ? HostRequest::loseTunnel : HostRequest::stop,
                    QStringLiteral("signal %1").arg(int(byte)));
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    ::sigemptyset(&action.sa_mask);
    for (const int number : terminatingSignals())
        ::sigaction(number, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

bool runningPrivileged()
{
    return ::geteuid() == 0;
}

bool ownedByAdministrator(const QString& path)
{
    // For a missing file Qt answers an id other than 0, so the result is false.
    return QFileInfo(path).ownerId() == 0;
}

int openHandleLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 1024;
    // The cap of 1048576 keeps the value within an int.
    return int(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
}

}  // namespace vant::tunneld
