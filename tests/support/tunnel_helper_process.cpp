/*
 * Controls the helper as a child process and talks to it over its local socket. Socket and state
 * paths lie in one temporary directory that lives as long as this object, so successive start()
 * calls find what the previous helper left there. Stopping waits for the process to end, so that a
 * following start() does not meet the old one.
 */
#include "support/tunnel_helper_process.h"

#include "platform/tunnel_socket_channel.h"
#include "services/tunnel_plugin.h"
#include "support/await.h"
#include "utils/error.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>

#include <csignal>
#include <grp.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace vant::test {

namespace {

// The helper lets in the members of its group besides its own user: give it ours.
QString ownGroupName()
{
    // A group id without an entry in the group database gives null, hence the fallback name.
    if (const group* own = ::getgrgid(::getgid()))
        return QString::fromLocal8Bit(own->gr_name);
    return QStringLiteral("root");
}

}  // namespace

TunnelHelperProcess::TunnelHelperProcess(QString program) : _program(std::move(program)) {}

TunnelHelperProcess::~TunnelHelperProcess()
{
    // Runs before the members are destroyed, so the helper has stopped when its directory is
    // removed.
    if (running())
        terminate();
}

QString TunnelHelperProcess::socketPath() const { return _dir.filePath(QStringLiteral("run/tunneld.sock")); }

QString TunnelHelperProcess::stateDirectory() const { return _dir.filePath(QStringLiteral("state")); }

bool TunnelHelperProcess::running() const { return _process && _process->state() != QProcess::NotRunning; }

QString TunnelHelperProcess::tunnelFile() const
{
    return QDir(stateDirectory()).filePath(QStringLiteral("zavo0.simulated"));
}

bool TunnelHelperProcess::tunnelExists() const { return QFileInfo::exists(tunnelFile()); }

bool TunnelHelperProcess::start(const QString& handshake)
{
    if (running())
        terminate();
    _process = std::make_unique<QProcess>();
    _process->setProcessChannelMode(QProcess::ForwardedChannels);
    // It must not outlive a test that crashes.
    _process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    // The child process modifier had to be set before this call, as it runs in the child between
    // fork and exec.
    _process->start(_program, {QStringLiteral("--backend"), QStringLiteral("simulated"), QStringLiteral("--socket"),
                               socketPath(), QStringLiteral("--state-dir"), stateDirectory(),
                               QStringLiteral("--group"), ownGroupName(), QStringLiteral("--simulated-handshake-ms"),
                               handshake});
    if (!_process->waitForStarted(10000))
        return false;
    // A socket file left by a helper that was killed refuses connections until the new one
    // has replaced it.
    return spinUntil([&] {
        // A helper that died ends the wait early; the check of running() after the wait then turns
        // this into false.
        if (!running())
            return true;
        QLocalSocket probe;
        probe.connectToServer(socketPath());
        return probe.state() == QLocalSocket::ConnectedState;
    }) && running();
}

void TunnelHelperProcess::kill()
{
    if (!running())
        return;
    _process->kill();
    _process->waitForFinished(10000);
}

int TunnelHelperProcess::terminate()
{
    if (!running())
        return -1;
    _process->terminate();
    // After 25 seconds the helper is killed. That and a crash both answer -1, so a result of 0 or
    // more is a real exit code.
    if (!_process->waitForFinished(25000)) {
        kill();
        return -1;
    }
    return _process->exitStatus() == QProcess::NormalExit ? _process->exitCode() : -1;
}

void TunnelHelperProcess::signal(int number)
{
    // A process that is not running has id 0, and ::kill() with 0 would signal the test's own
    // process group.
    if (running())
        ::kill(pid_t(_process->processId()), number);
}

QString TunnelHelperProcess::stage() const
{
    TunnelPlugin fresh(makeTunnelSocketChannels(socketPath()));
    try {
        awaitTask(fresh.initialize(QStringLiteral("zavo0"), QStringLiteral("VANT")));
        return awaitTask(fresh.stage()).toString();
    } catch (const Error& error) {
        return error.userMessage();
    }
}

}  // namespace vant::test
