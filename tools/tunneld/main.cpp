// vant-tunneld: the privileged helper that runs the VANT tunnel. See docs/tunnel-protocol.md.

#include "backend_simulated.h"
#include "firewall.h"
#include "protection.h"
#include "system_access.h"
#include "tunnel_backend.h"
#include "tunnel_daemon.h"
#include "tunnelwire/tunnel_protocol.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <utility>

using namespace vant::tunneld;

namespace {

// The package's upgrade marks the helper's stop as a hand-over (a root-owned file in the
// state directory, written just before the service restarts and removed right after): the
// tunnel stays up and the next helper takes it over, as after a crash. Only a fresh mark
// counts, and it is used once.
bool handoverRequested(const QString& path)
{
    const QFileInfo mark(path);
    const bool fresh = mark.isFile() && !mark.isSymLink() && ownedByAdministrator(path)
        && mark.lastModified().secsTo(QDateTime::currentDateTime()) < 120;
    QFile::remove(path);
    return fresh;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vant-tunneld"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("VANT tunnel helper"));
    parser.addHelpOption();
    const QCommandLineOption socketOption(QStringLiteral("socket"), QStringLiteral("Socket path."),
                                          QStringLiteral("path"), QString::fromLatin1(vant::tunnelwire::defaultSocketPath));
    const QCommandLineOption stateOption(QStringLiteral("state-dir"),
                                         QStringLiteral("Directory for tunnel configurations (mode 0700)."),
                                         QStringLiteral("dir"), defaultStateDirectory());
    const QCommandLineOption groupOption(QStringLiteral("group"),
                                         QStringLiteral("Group whose members may control the tunnel."),
                                         QStringLiteral("name"), QString::fromLatin1(vant::tunnelwire::defaultGroupName));
    const QCommandLineOption backendOption(QStringLiteral("backend"), QStringLiteral("wireguard or simulated."),
                                           QStringLiteral("name"), QStringLiteral("wireguard"));
    const QCommandLineOption handshakeOption(
        QStringLiteral("simulated-handshake-ms"),
        QStringLiteral("Simulated backend: delay of the first handshake, or \"never\"."), QStringLiteral("ms"),
        QStringLiteral("500"));
    // For the package's removal: the machine must not stay without network once the helper
    // is gone for good.
    const QCommandLineOption removeProtectionOption(
        QStringLiteral("remove-protection"), QStringLiteral("Remove the helper's firewall rules and their intent, then exit."));
    parser.addOptions({socketOption, stateOption, groupOption, backendOption, handshakeOption, removeProtectionOption});
    // The watch's pace, shortened by tests that cannot wait for WireGuard's own times.
    QList<QCommandLineOption> timingOptions{
        {QStringLiteral("liveness-interval-ms"), QStringLiteral("How often a connected tunnel's peer is looked at."),
         QStringLiteral("ms")},
        {QStringLiteral("reject-after-ms"), QStringLiteral("Handshake age after which a waiting tunnel is rebuilt."),
         QStringLiteral("ms")},
        {QStringLiteral("uplink-settle-ms"), QStringLiteral("How long the uplink's changes settle before a rebuild."),
         QStringLiteral("ms")}};
    for (auto& option : timingOptions) {
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
    parser.process(app);
    TunnelDaemon::Options daemonOptions;
    std::chrono::milliseconds* timings[] = {&daemonOptions.livenessInterval, &daemonOptions.staleHandshake,
                                            &daemonOptions.uplinkSettle};
    for (qsizetype i = 0; i < timingOptions.size(); ++i) {
        if (!parser.isSet(timingOptions[i]))
            continue;
        bool numeric = false;
        const auto value = parser.value(timingOptions[i]).toLongLong(&numeric);
        if (!numeric || value < 0) {
            std::fprintf(stderr, "vant-tunneld: --%s takes milliseconds\n", qPrintable(timingOptions[i].names().first()));
            return 2;
        }
        *timings[i] = std::chrono::milliseconds(value);
    }

    // Child processes get a known search path and no inherited logging switches.
    qputenv("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    qunsetenv("LOG_LEVEL");
    qunsetenv("WG_PROCESS_FOREGROUND");
    restrictFileCreation();

    const auto socketPath = QFileInfo(parser.value(socketOption)).absoluteFilePath();
    // The socket's directory is the helper's own (root's, 0755): nobody else can swap the socket.
    if (auto failure = prepareOwnDirectory(QFileInfo(socketPath).absolutePath(), DirectoryAccess::readableByAll)) {
        std::fprintf(stderr, "vant-tunneld: %s\n", qPrintable(*failure));
        return 2;
    }
    // Configurations hold private keys: a directory for the helper alone. The simulated
    // backend keeps its tunnels there as well, next to its socket unless told otherwise.
    const auto backendName = parser.value(backendOption);
    const bool simulated = backendName == QLatin1String("simulated");
    const auto stateDir = QFileInfo(simulated && !parser.isSet(stateOption)
                                        ? QFileInfo(socketPath).absolutePath() + QStringLiteral("/state")
                                        : parser.value(stateOption))
                              .absoluteFilePath();

    std::unique_ptr<TunnelBackend> backend;
    SimulatedBackend* simulatedBackend = nullptr;
    if (backendName == QLatin1String("wireguard")) {
        if (!runningPrivileged()) {
            std::fprintf(stderr, "vant-tunneld: the wireguard backend needs root (or use --backend simulated)\n");
            return 2;
        }
    } else if (!simulated) {
        std::fprintf(stderr, "vant-tunneld: unknown backend %s\n", qPrintable(backendName));
        return 2;
    }
    if (parser.isSet(removeProtectionOption)) {
        Protection protection(makeSystemFirewall(), stateDir);
        if (auto failure = protection.release()) {
            std::fprintf(stderr, "vant-tunneld: %s\n", qPrintable(*failure));
            return 1;
        }
        return 0;
    }
    if (auto failure = prepareOwnDirectory(stateDir, DirectoryAccess::helperOnly)) {
        std::fprintf(stderr, "vant-tunneld: %s\n", qPrintable(*failure));
        return 2;
    }
    if (simulated) {
        SimulatedBackend::Options options;
        const auto handshake = parser.value(handshakeOption);
        bool numeric = false;
        const int handshakeMs = handshake.toInt(&numeric);
        if (handshake == QLatin1String("never"))
            options.handshakeAfter.reset();
        else if (numeric && handshakeMs >= 0)
            options.handshakeAfter = std::chrono::milliseconds(handshakeMs);
        else {
            std::fprintf(stderr, "vant-tunneld: --simulated-handshake-ms takes milliseconds or \"never\"\n");
            return 2;
        }
        auto owned = std::make_unique<SimulatedBackend>(stateDir, options);
        simulatedBackend = owned.get();
        backend = std::move(owned);
    } else {
        backend = makeSystemBackend(stateDir);
    }

    PeerAuthorizer authorizer(parser.value(groupOption));
    if (!authorizer.groupId())
        std::fprintf(stderr, "vant-tunneld: group %s not found; only root and this user may connect\n",
                     qPrintable(parser.value(groupOption)));

    TunnelDaemon daemon(std::move(backend), std::move(authorizer), daemonOptions);
    // The real tunnels hold their firewall rules from start to the user's stop.
    if (!simulated)
        daemon.setProtection(std::make_unique<Protection>(makeSystemFirewall(), stateDir));
    if (auto failure = daemon.listen(socketPath)) {
        std::fprintf(stderr, "vant-tunneld: %s\n", qPrintable(*failure));
        return 2;
    }
    // Without its socket nobody reaches the helper: end, so that the supervisor restarts it.
    QObject::connect(&daemon, &TunnelDaemon::socketLost, &app, [](const QString& reason) {
        std::fprintf(stderr, "vant-tunneld: %s; exiting\n", qPrintable(reason));
        QCoreApplication::exit(3);
    });
    // A service that stops takes its tunnel down, whichever signal stops it; a second signal
    // never cuts that short. An upgrade of the package hands the tunnel over to the next helper
    // instead (see handoverRequested).
    const auto handover = QFileInfo(stateDir + QStringLiteral("/handover")).absoluteFilePath();
    QFile::remove(handover);  // one left by an earlier upgrade was for an earlier helper
    bool stopping = false;
    handleHostRequests([&](HostRequest request, const QString& how) {
        if (request == HostRequest::loseTunnel && simulatedBackend) {
            simulatedBackend->vanish();
            return;
        }
        if (std::exchange(stopping, true)) {
            qInfo("tunneld: %s while stopping: the clean-up goes on", qPrintable(how));
            return;
        }
        const bool keepTunnel = handoverRequested(handover);
        qInfo("tunneld: %s: stopping%s", qPrintable(how), keepTunnel ? " for an upgrade, the tunnel stays up" : "");
        daemon.shutDown([] { QCoreApplication::quit(); }, keepTunnel);
    });
    daemon.takeOver();
    std::fprintf(stderr, "vant-tunneld: listening on %s (backend %s)\n", qPrintable(socketPath),
                 qPrintable(backendName));
    return app.exec();
}
