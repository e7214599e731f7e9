/*
 * Drives a WireGuard tunnel by running command-line tools as child processes and awaiting them.
 * up() writes the configuration to a file, gives that file to wg-quick and then sets DNS; down()
 * reverses this and deletes the link itself if wg-quick leaves it behind. No member records that a
 * tunnel is up: down() and probe() ask the system afresh, and the configuration file tells down()
 * whether wg-quick can be used. A tunnel that cannot be raised or removed ends in a BackendError,
 * while a DNS failure is only logged.
 */
#include "backend_wireguard.h"

#include "process_runner.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace vant::tunneld {

using namespace Qt::Literals::StringLiterals;

WireGuardBackend::WireGuardBackend(QString stateDirectory)
    : _stateDirectory(std::move(stateDirectory))
{
}

QString WireGuardBackend::name() const
{
    return u"wireguard"_s;
}

QString WireGuardBackend::configPath(const QString& interfaceName) const
{
    // wg-quick takes the interface name from the file name.
    return QDir(_stateDirectory).filePath(interfaceName + u".conf"_s);
}

// The answer is the exit result of ip, so anything other than ok() counts as absent. The name is
// taken by value because a coroutine may still need it after the caller's temporary is gone.
QCoro::Task<bool> WireGuardBackend::_interfaceExists(QString interfaceName)
{
    const auto shown = co_await runProcess(u"ip"_s, arguments(u"link"_s, u"show"_s,
                                                                   u"dev"_s, interfaceName));
    co_return shown.ok();
}

QCoro::Task<void> WireGuardBackend::up(QString interfaceName, TunnelConfig config)
{
    const auto path = configPath(interfaceName);
    {
        // A file left by an earlier run has to go first: NewOnly refuses an existing file, and the
        // permissions given to open() take effect only on creation.
        QFile::remove(path);
        // The enclosing block closes the file before wg-quick is told to read it by path.
        QFile file(path);
        // Created owner-only from the start; the directory is root's alone as well.
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner)
            || file.write(renderWgQuickConfig(config).toUtf8()) < 0 || !file.flush()) {
            qWarning("tunneld: cannot write %s: %s", qPrintable(path), qPrintable(file.errorString()));
            // A half-written file must not stay, since down() takes an existing file as a reason
            // to call wg-quick.
            file.remove();
            throw BackendError(u"Не удалось сохранить конфигурацию туннеля"_s);
        }
    }

    const auto started = co_await runProcess(u"wg-quick"_s, arguments(u"up"_s, path), {},
                                             std::chrono::seconds(60));
    if (!started.ok()) {
        qWarning("tunneld: wg-quick up %s failed (exit %d): %s", qPrintable(interfaceName), started.exitCode,
                 qPrintable(logExcerpt(started.standardError)));
        // wg-quick removes what it made on failure; make sure nothing is left either way.
        const bool leftOver = co_await _interfaceExists(interfaceName);
        if (leftOver)
            co_await runProcess(u"ip"_s, arguments(u"link"_s, u"delete"_s,
                                                       u"dev"_s, interfaceName));
        QFile::remove(path);
        throw BackendError(u"Не удалось поднять туннель WireGuard"_s);
    }
    // DNS comes last because resolvectl needs an interface that exists. With no servers
    // configured, the search domains are not applied either.
    if (!config.dnsServers.isEmpty())
        co_await _applyDns(interfaceName, config);
}

QCoro::Task<void> WireGuardBackend::_applyDns(QString interfaceName, TunnelConfig config)
{
    // The first tool found is the one used: if resolvconf is installed but fails, resolvectl is
    // not tried.
    if (!QStandardPaths::findExecutable(u"resolvconf"_s).isEmpty()) {
        QByteArray input;
        for (const auto& server : config.dnsServers)
            input += "nameserver " + server.toLatin1() + '\n';
        if (!config.dnsSearch.isEmpty())
            input += "search " + config.dnsSearch.join(QLatin1Char(' ')).toLatin1() + '\n';
        // The entry name "tun." plus the interface is the key by which _removeDns() deletes it
        // later, so the two must stay the same.
        const auto applied = co_await runProcess(
            u"resolvconf"_s,
            arguments(u"-a"_s, u"tun."_s + interfaceName, u"-m"_s, u"0"_s,
             u"-x"_s),
            input);
        if (!applied.ok())
            qWarning("tunneld: resolvconf failed, the tunnel runs without its DNS setting: %s",
                     qPrintable(logExcerpt(applied.standardError)));
        co_return;
    }
    if (!QStandardPaths::findExecutable(u"resolvectl"_s).isEmpty()) {
        // The domain call follows even if this one fails, and one warning covers both. The "~."
        // domain there routes lookups of every name to this link.
        const auto servers = co_await runProcess(u"resolvectl"_s,
                                                 arguments(u"dns"_s, interfaceName) + config.dnsServers);
        const auto domains = co_await runProcess(
            u"resolvectl"_s,
            arguments(u"domain"_s, interfaceName, u"~."_s) + config.dnsSearch);
        if (!servers.ok() || !domains.ok())
            qWarning("tunneld: resolvectl failed, the tunnel runs without its DNS setting: %s",
                     qPrintable(logExcerpt(servers.standardError + domains.standardError)));
        co_return;
    }
    qWarning("tunneld: neither resolvconf nor resolvectl is installed; the tunnel %s runs without its DNS setting",
             qPrintable(interfaceName));
}

QCoro::Task<void> WireGuardBackend::_removeDns(QString interfaceName)
{
    // resolvectl's setting goes away with the interface itself.
    if (!QStandardPaths::findExecutable(u"resolvconf"_s).isEmpty())
        co_await runProcess(u"resolvconf"_s,
                            arguments(u"-d"_s, u"tun."_s + interfaceName, u"-f"_s));
}

QCoro::Task<void> WireGuardBackend::down(QString interfaceName)
{
    // Can be called for a tunnel that is partly up or already gone: each step checks what exists,
    // and success is judged by the last look at the link, not by exit codes.
    const auto path = configPath(interfaceName);
    // Awaited results go into locals first: GCC 12 miscompiles a co_await inside a condition.
    bool up = QFile::exists(path);
    if (up)
        up = co_await _interfaceExists(interfaceName);
    // wg-quick needs both the file and a live link; with either missing, the plain link deletion
    // below does the work.
    if (up) {
        const auto stopped = co_await runProcess(u"wg-quick"_s, arguments(u"down"_s, path));
        if (!stopped.ok())
            qWarning("tunneld: wg-quick down %s failed (exit %d): %s", qPrintable(interfaceName), stopped.exitCode,
                     qPrintable(logExcerpt(stopped.standardError)));
    }
    // Without our file (or after a failed wg-quick) the interface still has to go.
    const bool stillThere = co_await _interfaceExists(interfaceName);
    if (stillThere) {
        const auto deleted = co_await runProcess(
            u"ip"_s, arguments(u"link"_s, u"delete"_s, u"dev"_s, interfaceName));
        if (!deleted.ok())
            qWarning("tunneld: ip link delete %s failed: %s", qPrintable(interfaceName),
                     qPrintable(logExcerpt(deleted.standardError)));
    }
    co_await _removeDns(interfaceName);
    QFile::remove(path);
    // By now DNS and the file are gone whatever happened above, so a link that survives is the one
    // thing reported as an error.
    const bool remains = co_await _interfaceExists(interfaceName);
    if (remains)
        throw BackendError(u"Не удалось удалить интерфейс туннеля"_s);
}

QCoro::Task<LinkState> WireGuardBackend::probe(QString interfaceName)
{
    const bool exists = co_await _interfaceExists(interfaceName);
    if (!exists)
        co_return LinkState::absent;
    const auto shown = co_await runProcess(u"wg"_s, arguments(u"show"_s, interfaceName,
                                                                   u"latest-handshakes"_s));
    // The link is known to exist here, so a failed query reports waiting rather than absent.
    if (!shown.ok())
        co_return LinkState::waitingForHandshake;
    // One line per peer: "<public key>\t<seconds since the epoch, 0 before any handshake>".
    for (const auto& line : shown.standardOutput.split('\n')) {
        // A line ending in a tab and 1700000000 counts as handshaken, one ending in 0 does not.
        // The empty piece after the last newline has one field and is skipped. One such peer is
        // enough, however old its handshake.
        const auto fields = line.split('\t');
        if (fields.size() == 2 && fields[1].trimmed().toLongLong() > 0)
            co_return LinkState::handshaken;
    }
    co_return LinkState::waitingForHandshake;
}

}  // namespace vant::tunneld
