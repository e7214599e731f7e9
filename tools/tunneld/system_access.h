#pragma once

// The helper's own life on its system, apart from the tunnel and the endpoint: a safe home for
// the socket and the configuration files, the requests the system sends the helper (stop; a
// test's hook), its privileges and limits, and its child processes' group. Each system brings
// its own (system_access_linux.cpp, process_linux.cpp).

#include <QString>

#include <functional>
#include <optional>

class QProcess;

namespace vant::tunneld {

// Who may look into a directory of the helper's: the helper alone, or everyone (to reach the
// socket in it). Nobody but the helper ever writes there.
enum class DirectoryAccess { helperOnly, readableByAll };

// Where the helper keeps its tunnels' configurations and records unless told otherwise.
QString defaultStateDirectory();

// Makes `directory` if missing (with `access`) and checks that it belongs to the helper's
// account and is writable by nobody else. Answers an error text on failure.
std::optional<QString> prepareOwnDirectory(const QString& directory, DirectoryAccess access);

// Every file the helper creates is for its own account only.
void restrictFileCreation();

// What the system asks of the helper: to stop (a service stop, a shutdown, a terminal's
// interrupt), or, from a test, that the simulated tunnel vanish.
enum class HostRequest { stop, loseTunnel };

// Each request calls `handler` on the event loop (never inside a signal handler) with the
// request and how it came, for the log ("signal 15"). On Linux every catchable signal that
// would end the process is a stop but SIGUSR1, which is `loseTunnel`; SIGPIPE is ignored.
void handleHostRequests(std::function<void(HostRequest, const QString& how)> handler);

// Whether the helper has the administrator's rights (root).
bool runningPrivileged();
// Whether the file at `path` belongs to the administrator.
bool ownedByAdministrator(const QString& path);

// The number of handles (descriptors) this process may hold open.
int openHandleLimit();

// The system's id of the group called `name`, none when there is no such group.
std::optional<QString> groupIdOf(const QString& name);

// The child of `process` leads a group of its own, which dies with the helper.
void startInOwnGroup(QProcess& process);
// Kills the group that the child `processId` leads: the child and its own children.
void killProcessGroup(qint64 processId);

}  // namespace vant::tunneld
