#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace vant::test {

// The real tunnel helper (vant-tunneld, built next to the tests) with its simulated backend,
// run as a child process in a temporary directory of its own. Its simulated tunnel is kept
// in the state directory, so a helper killed and started again finds it as it was.
class TunnelHelperProcess {
public:
    // `program`: the helper's path.
    explicit TunnelHelperProcess(QString program);
    // Stops a helper still running (SIGTERM, then SIGKILL).
    ~TunnelHelperProcess();

    QString socketPath() const;
    QString stateDirectory() const;

    // Starts the helper and waits until its socket accepts connections; `handshake` is the
    // simulated first handshake's delay in milliseconds, or "never". False when it did not
    // come up (its output is then in the test's log).
    bool start(const QString& handshake);
    // SIGKILL: the helper ends at once and leaves its tunnel and socket file behind.
    void kill();
    // SIGTERM: the helper takes its tunnel down and ends by itself; answers its exit code.
    int terminate();
    // Sends a signal to the running helper (SIGUSR1: its tunnel vanishes as if its interface
    // had been deleted).
    void signal(int number);
    bool running() const;
    // The simulated tunnel's file in the state directory: the tunnel exists while it does.
    QString tunnelFile() const;
    bool tunnelExists() const;

    // The helper's stage through a connection of its own ("initialize", then "stage"), or
    // the user's text of a call that failed.
    QString stage() const;

private:
    QString _program;
    QTemporaryDir _dir;
    std::unique_ptr<QProcess> _process;
};

}  // namespace vant::test
