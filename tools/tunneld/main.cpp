// vant-tunneld: the privileged helper that runs the VANT tunnel. See docs/tunnel-protocol.md.

#include "backend_simulated.h"
#include "backend_wireguard.h"
#include "system_access.h"
#include "tunnel_daemon.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>

#include <cstdio>

using namespace vant::tunneld;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vant-tunneld"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("VANT tunnel helper"));
    parser.addHelpOption();
    const QCommandLineOption socketOption(QStringLiteral("socket"), QStringLiteral("Socket path."),
                                          QStringLiteral("path"), QStringLiteral("/run/vant/tunneld.sock"));
    const QCommandLineOption stateOption(QStringLiteral("state-dir"),
                                         QStringLiteral("Directory for tunnel configurations (mode 0700)."),
                                         QStringLiteral("dir"), QStringLiteral("/run/vant/state"));
    const QCommandLineOption groupOption(QStringLiteral("group"),
                                         QStringLiteral("Group whose members may control the tunnel."),
                                         QStringLiteral("name"), QStringLiteral("vant"));
    const QCommandLineOption backendOption(QStringLiteral("backend"), QStringLiteral("wireguard or simulated."),
                                           QStringLiteral("name"), QStringLiteral("wireguard"));
    const QCommandLineOption handshakeOption(QStringLiteral("simulated-handshake-ms"),
                                             QStringLiteral("Simulated backend: delay of the first handshake."),
                                             QStringLiteral("ms"), QStringLiteral("500"));
    parser.addOptions({socketOption, stateOption, groupOption, backendOption, handshakeOption});
    parser.process(app);

    // Child processes get a known search path and no inherited logging switches.
    qputenv("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    qunsetenv("LOG_LEVEL");
    qunsetenv("WG_PROCESS_FOREGROUND");
    restrictFileCreation();
    quitOnTerminationSignals();

    const auto socketPath = QFileInfo(parser.value(socketOption)).absoluteFilePath();
    // The socket's directory is the helper's own (root's, 0755): nobody else can swap the socket.
    if (auto failure = prepareOwnDirectory(QFileInfo(socketPath).absolutePath(), 0755)) {
        std::fprintf(stderr, "vant-tunneld: %s\n", qPrintable(*failure));
        return 2;
    }

    std::unique_ptr<TunnelBackend> backend;
    const auto backendName = parser.value(backendOption);
    if (backendName == QLatin1String("wireguard")) {
        if (!runningAsRoot()) {
            std::fprintf(stderr, "vant-tunneld: the wireguard backend needs root (or use --backend simulated)\n");
            return 2;
        }
        // Configurations hold private keys: a directory for root alone.
        const auto stateDir = QFileInfo(parser.value(stateOption)).absoluteFilePath();
        if (auto failure = prepareOwnDirectory(stateDir, 0700)) {
            std::fprintf(stderr, "vant-tunneld: %s\n", qPrintable(*failure));
            return 2;
        }
        backend = std::make_unique<WireGuardBackend>(stateDir);
    } else if (backendName == QLatin1String("simulated")) {
        backend = std::make_unique<SimulatedBackend>(
            std::chrono::milliseconds(parser.value(handshakeOption).toInt()));
    } else {
        std::fprintf(stderr, "vant-tunneld: unknown backend %s\n", qPrintable(backendName));
        return 2;
    }

    PeerAuthorizer authorizer(parser.value(groupOption));
    if (!authorizer.groupId())
        std::fprintf(stderr, "vant-tunneld: group %s not found; only root and this user may connect\n",
                     qPrintable(parser.value(groupOption)));

    TunnelDaemon daemon(std::move(backend), std::move(authorizer), {});
    if (auto failure = daemon.listen(socketPath)) {
        std::fprintf(stderr, "vant-tunneld: %s\n", qPrintable(*failure));
        return 2;
    }
    std::fprintf(stderr, "vant-tunneld: listening on %s (backend %s)\n", qPrintable(socketPath),
                 qPrintable(backendName));
    return app.exec();
}
