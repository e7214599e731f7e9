// Child processes on Linux: a session (and so a process group) of their own, killed with the
// helper, and killed as a whole group.

#include "system_access.h"

#include <QProcess>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace vant::tunneld {

void startInOwnGroup(QProcess& process)
{
    process.setChildProcessModifier([] {
        ::setsid();
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    });
}

void killProcessGroup(qint64 processId)
{
    if (processId > 0)
        ::kill(-pid_t(processId), SIGKILL);  // the child leads its own group: its children go too
}

}  // namespace vant::tunneld
