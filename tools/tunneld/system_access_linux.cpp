#include "system_access.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstring>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace vant::tunneld {

PeerAuthorizer::PeerAuthorizer(const QString& groupName) : _groupName(groupName)
{
    if (groupName.isEmpty())
        return;
    if (const auto* group = ::getgrnam(groupName.toLocal8Bit().constData()))
        _groupId = group->gr_gid;
}

std::optional<QString> PeerAuthorizer::refusal(qintptr descriptor) const
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(int(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return QStringLiteral("peer credentials unavailable: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    if (credentials.uid == 0 || credentials.uid == ::geteuid())
        return std::nullopt;
    if (_groupId) {
        if (credentials.gid == *_groupId)
            return std::nullopt;
        const auto groups = peerGroups(descriptor);
        if (!groups)
            return QStringLiteral("uid %1: supplementary groups unavailable").arg(credentials.uid);
        if (std::find(groups->begin(), groups->end(), *_groupId) != groups->end())
            return std::nullopt;
    }
    return QStringLiteral("uid %1 gid %2 is neither root nor in the allowed group")
        .arg(credentials.uid)
        .arg(credentials.gid);
}

std::optional<std::vector<unsigned>> peerGroups(qintptr descriptor)
{
    std::vector<gid_t> groups(64);
    // Room for 64 first; a peer in more groups is asked again with the room the kernel named.
    for (int attempt = 0; attempt < 2; ++attempt) {
        socklen_t size = socklen_t(groups.size() * sizeof(gid_t));
        if (::getsockopt(int(descriptor), SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
            groups.resize(size / sizeof(gid_t));
            return std::vector<unsigned>(groups.begin(), groups.end());
        }
        if (errno != ERANGE)
            return std::nullopt;
        groups.resize(size / sizeof(gid_t));
    }
    return std::nullopt;
}

std::optional<QString> prepareOwnDirectory(const QString& directory, unsigned mode)
{
    const auto path = QFile::encodeName(directory);
    // Missing parents are made as well, open for reading so that clients reach the socket.
    const auto parent = QFileInfo(directory).absolutePath();
    if (!QFileInfo(parent).isDir()) {
        if (auto failure = prepareOwnDirectory(parent, 0755))
            return failure;
    }
    if (::mkdir(path.constData(), mode) != 0 && errno != EEXIST)
        return QStringLiteral("cannot create %1: %2").arg(directory, QString::fromLocal8Bit(std::strerror(errno)));
    struct stat info {};
    if (::lstat(path.constData(), &info) != 0 || !S_ISDIR(info.st_mode))
        return QStringLiteral("%1 is not a directory").arg(directory);
    if (info.st_uid != ::geteuid())
        return QStringLiteral("%1 belongs to another user").arg(directory);
    if (info.st_mode & (S_IWGRP | S_IWOTH))
        return QStringLiteral("%1 is writable by others").arg(directory);
    if ((info.st_mode & 07777) != mode && ::chmod(path.constData(), mode) != 0)
        return QStringLiteral("cannot set the mode of %1").arg(directory);
    return std::nullopt;
}

std::optional<QString> restrictSocket(const QString& path, std::optional<unsigned> groupId)
{
    const auto file = QFile::encodeName(path);
    if (groupId) {
        if (::chown(file.constData(), uid_t(-1), gid_t(*groupId)) != 0)
            return QStringLiteral("cannot give %1 to group %2: %3")
                .arg(path)
                .arg(*groupId)
                .arg(QString::fromLocal8Bit(std::strerror(errno)));
        if (::chmod(file.constData(), 0660) != 0)
            return QStringLiteral("cannot set the mode of %1").arg(path);
    } else if (::chmod(file.constData(), 0600) != 0) {
        return QStringLiteral("cannot set the mode of %1").arg(path);
    }
    return std::nullopt;
}

void restrictFileCreation()
{
    ::umask(077);
}

namespace {
int signalPipe[2] = {-1, -1};

void onSignal(int number)
{
    const char byte = char(number);
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}
}  // namespace

void handleSignals(std::function<void(int)> handler)
{
    // The writing end never blocks: a burst of signals must not hang the signal handler.
    if (::pipe2(signalPipe, O_CLOEXEC) != 0 || ::fcntl(signalPipe[1], F_SETFL, O_NONBLOCK) != 0)
        return;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, QCoreApplication::instance(), [handler] {
        char byte = 0;
        if (::read(signalPipe[0], &byte, 1) == 1)
            handler(int(byte));
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    ::sigemptyset(&action.sa_mask);
    for (const int number : terminatingSignals())
        ::sigaction(number, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

const std::vector<int>& terminatingSignals()
{
    // Every signal whose default action ends the process and that can be caught, but SIGPIPE
    // (a peer gone, answered where it happens) and the faults (SIGSEGV and the like).
    static const std::vector<int> numbers{SIGHUP,  SIGINT,    SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM,
                                          SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR};
    return numbers;
}

bool runningAsRoot()
{
    return ::geteuid() == 0;
}

}  // namespace vant::tunneld
