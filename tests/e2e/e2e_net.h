#pragma once
// The whole-system tests' view of the network that system-e2e.sh made (see e2e-net.sh).

#include <QProcess>
#include <QString>
#include <QStringList>

namespace vant::test {

// The client's tunnel interface, in the namespace where the helper runs.
inline bool tunnelLinkExists()
{
    QProcess ip;
    ip.start(QStringLiteral("ip"), {QStringLiteral("-n"), qEnvironmentVariable("VANT_E2E_NETNS"), QStringLiteral("link"),
                                    QStringLiteral("show"), QStringLiteral("zavo0")});
    ip.waitForFinished();
    return ip.exitStatus() == QProcess::NormalExit && ip.exitCode() == 0;
}

struct NetOutcome {
    bool ok = false;
    QString output;  // standard output and error together
};

// One command of e2e-net.sh: "probe tunnel", "probe plain", "helper-restart", "link-delete",
// "census".
inline NetOutcome runNet(const QStringList& command)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(qEnvironmentVariable("VANT_E2E_NET"), QStringList{qEnvironmentVariable("VANT_E2E_WORK")} + command);
    if (!p.waitForFinished(90000)) {
        p.kill();
        p.waitForFinished();
        return {false, command.join(u' ') + QStringLiteral(": no end within 90 s")};
    }
    return {p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0, QString::fromLocal8Bit(p.readAll())};
}

}  // namespace vant::test
