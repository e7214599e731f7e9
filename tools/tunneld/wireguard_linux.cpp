#include "wireguard_linux.h"

#include "dns_linux.h"
#include "link_monitor_linux.h"
#include "wireguard_uapi.h"

#include <QRegularExpression>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QStandardPaths>

#include <QCoro/QCoroTimer>

#include <csignal>
#include <cstdio>

namespace vant::tunneld {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace {

const QString wireguardGoSockets = u"/var/run/wireguard"_s;
// WireGuard's own default, and what wg-quick sets on a 1500-byte uplink.
constexpr int defaultMtu = 1420;

// Whether process `pid` holds the tun device of `interfaceName` (its descriptors' fdinfo names
// the device). Where the system does not tell, the device under the name counts as its own.
bool holdsTun(qint64 pid, const QString& interfaceName)
{
    QDir descriptors(u"/proc/%1/fdinfo"_s.arg(pid));
    const auto entries = descriptors.entryList(QDir::Files);
    if (entries.isEmpty())
        return true;
    const auto line = "iff:\t" + interfaceName.toLatin1() + '\n';
    for (const auto& entry : entries) {
        QFile info(descriptors.filePath(entry));
        if (info.open(QIODevice::ReadOnly) && info.read(4096).contains(line))
            return true;
    }
    return false;
}

// Whether the tun device under the name was made persistent, which wireguard-go never does:
// another program made it, and wireguard-go merely attached to it.
bool isPersistentTun(const QString& interfaceName)
{
    QFile flags(u"/sys/class/net/%1/tun_flags"_s.arg(interfaceName));
    if (!flags.open(QIODevice::ReadOnly))
        return false;
    bool read = false;
    const auto value = flags.readAll().trimmed().toUInt(&read, 16);
    constexpr unsigned persist = 0x0800;  // IFF_PERSIST
    return read && (value & persist);
}

QString routeInUseText(const QString& range)
{
    return u"Маршрут %1 уже есть в системе: туннель не запущен, чтобы не нарушить работу сети"_s.arg(range);
}

QString controlPathOf(const QString& interfaceName)
{
    return QDir(wireguardGoSockets).filePath(interfaceName + u".sock"_s);
}

}  // namespace


WireGuardBackend::WireGuardBackend(QString stateDirectory)
    : _stateDirectory(std::move(stateDirectory)), _monitor(std::make_unique<LinkMonitor>()),
      _dns(std::make_unique<TunnelDns>(_stateDirectory))
{
    if (auto failure = _monitor->open())
        qWarning("tunneld: %s; a vanished interface shows only when asked", qPrintable(*failure));
    QObject::connect(_monitor.get(), &LinkMonitor::removed, _monitor.get(), [this](const QString& interfaceName) {
        if (isOwnInterfaceName(interfaceName))
            interfaceGone(interfaceName);
    });
    QObject::connect(_monitor.get(), &LinkMonitor::setDown, _monitor.get(), [this](const QString& interfaceName) {
        try {
            if (isOwnInterfaceName(interfaceName) && presence(interfaceName) == Presence::own)
                interfaceSetDown(interfaceName);
        } catch (const ProbeError&) {
        }
    });
    QObject::connect(_monitor.get(), &LinkMonitor::uplinkChanged, _monitor.get(), [this] { uplinkChanged(); });
    QObject::connect(_monitor.get(), &LinkMonitor::overflowed, _monitor.get(), [this] {
        const auto names = leftovers();
        for (const auto& interfaceName : names) {
            try {
                if (!interfaceIndex(interfaceName))
                    interfaceGone(interfaceName);
            } catch (const ProbeError&) {
            }
        }
    });
}

WireGuardBackend::~WireGuardBackend() = default;

QString WireGuardBackend::name() const
{
    return u"wireguard"_s;
}

QString WireGuardBackend::configPath(const QString& interfaceName) const
{
    // wg-quick takes the interface name from the file name.
    return QDir(_stateDirectory).filePath(interfaceName + u".conf"_s);
}

QString WireGuardBackend::_ownerPath(const QString& interfaceName) const
{
    return QDir(_stateDirectory).filePath(interfaceName + u".owner"_s);
}

namespace {

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile::remove(path);
    QFile file(path);
    // Created owner-only from the start; the directory is root's alone as well.
    const bool written = file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        && file.write(bytes) == bytes.size() && file.flush();
    if (!written) {
        qWarning("tunneld: cannot write %s: %s", qPrintable(path), qPrintable(file.errorString()));
        file.remove();
    }
    return written;
}

}  // namespace

Presence WireGuardBackend::presence(const QString& interfaceName)
{
    const auto index = interfaceIndex(interfaceName);
    if (!index)
        return Presence::absent;
    return _ownIndex(interfaceName) == index ? Presence::own : Presence::foreign;
}

// The record is "<index> <mark>": the interface's index, and the random mark the helper gave
// it as its alias when it made it. Anything else (an empty or cut record) is nobody's.
std::optional<std::pair<int, QString>> WireGuardBackend::_record(const QString& interfaceName) const
{
    QFile owner(_ownerPath(interfaceName));
    if (!owner.open(QIODevice::ReadOnly))
        return std::nullopt;
    static const QRegularExpression shape(u"^([1-9][0-9]{0,9}) (vant-[0-9a-f]{32})\n$"_s);
    const auto match = shape.match(QString::fromLatin1(owner.read(64)));
    bool numeric = false;
    const int index = match.captured(1).toInt(&numeric);
    if (!match.hasMatch() || !numeric)
        return std::nullopt;
    return std::pair(index, match.captured(2));
}

std::optional<int> WireGuardBackend::_ownIndex(const QString& interfaceName) const
{
    const auto record = _record(interfaceName);
    if (!record)
        return std::nullopt;
    const auto link = linkByIndex(record->first);
    if (!link || link->alias != record->second)
        return std::nullopt;
    return record->first;
}

bool WireGuardBackend::_claim(const QString& interfaceName, int index, const QString& mark)
{
    // Marked first, recorded second, the record replaced in one step: a helper killed in
    // between leaves no record, or a whole one.
    const auto path = _ownerPath(interfaceName);
    const auto draft = path + u".new"_s;
    if (!setInterfaceAlias(index, mark) || !writeFile(draft, QByteArray::number(index) + ' ' + mark.toLatin1() + '\n')
        || ::rename(QFile::encodeName(draft).constData(), QFile::encodeName(path).constData()) != 0) {
        QFile::remove(draft);
        qWarning("tunneld: could not record %s as the helper's own", qPrintable(interfaceName));
        return false;
    }
    return true;
}

QStringList WireGuardBackend::leftovers() const
{
    QStringList names;
    const auto files = QDir(_stateDirectory).entryList({u"*.owner"_s, u"*.conf"_s, u"*.routing"_s}, QDir::Files);
    for (const auto& file : files) {
        const auto interfaceName = QFileInfo(file).completeBaseName();
        if (isOwnInterfaceName(interfaceName) && !names.contains(interfaceName))
            names.append(interfaceName);
    }
    return names;
}

std::optional<TunnelConfig> WireGuardBackend::keptConfig(const QString& interfaceName) const
{
    QFile file(configPath(interfaceName));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    try {
        return parseTunnelConfig(QString::fromUtf8(file.readAll()));
    } catch (const ConfigError& error) {
        // The message names no value of the file.
        qWarning("tunneld: the kept configuration of %s is unreadable: %s", qPrintable(interfaceName),
                 qPrintable(error.message));
        return std::nullopt;
    }
}

void WireGuardBackend::watchUplink(bool on)
{
    _monitor->watchUplink(on, [](const QString& interfaceName) { return isOwnInterfaceName(interfaceName); });
}

void WireGuardBackend::_forget(const QString& interfaceName)
{
    QFile::remove(configPath(interfaceName));
    QFile::remove(_ownerPath(interfaceName));
    QFile::remove(_dns->recordPath(interfaceName));
}

QCoro::Task<void> WireGuardBackend::up(QString interfaceName, TunnelConfig config,
                                       std::shared_ptr<Cancellation> cancellation, std::chrono::milliseconds limit)
{
    const auto path = configPath(interfaceName);
    QFile::remove(_ownerPath(interfaceName));
    if (!writeFile(path, renderWgQuickConfig(config).toUtf8())) {
        _forget(interfaceName);
        throw BackendError(u"Не удалось сохранить конфигурацию туннеля"_s);
    }
    // The mark this tunnel's interface gets, known to this helper and its record alone.
    QByteArray random(16, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(random.data()), 4);
    const auto mark = u"vant-"_s + QString::fromLatin1(random.toHex());

    // A full tunnel's policy routing is recorded before anything of it exists: a helper that
    // dies half-way leaves a record that the way down reads.
    if (isFullTunnel(config) && !_recordPolicyRouting(interfaceName, config)) {
        _forget(interfaceName);
        throw BackendError(u"Не удалось сохранить конфигурацию туннеля"_s);
    }
    QString userMessage;  // why the start failed, when the user can do something about it
    const ProcessResult started = co_await _upDirect(interfaceName, config, cancellation, limit, mark, &userMessage);
    std::optional<int> index;
    if (started.ok()) {
        try {
            index = _ownIndex(interfaceName);
        } catch (const ProbeError&) {
        }
    }
    if (!index) {
        if (started.cancelled)
            qInfo("tunneld: bringing %s up was cancelled", qPrintable(interfaceName));
        else if (!started.ran)
            qWarning("tunneld: bringing %s up did not finish in time", qPrintable(interfaceName));
        else
            qWarning("tunneld: bringing %s up failed (exit %d): %s", qPrintable(interfaceName), started.exitCode,
                     qPrintable(logExcerpt(started.standardError)));
        // What the attempt made goes again, and nothing else: the interface it recorded as its
        // own (its addresses and routes go with it) and a full tunnel's policy rules.
        std::optional<int> made;
        try {
            made = _ownIndex(interfaceName);
        } catch (const ProbeError&) {
        }
        if (made)
            deleteInterfaceByIndex(*made);
        _removePolicyRouting(interfaceName);
        co_await _dns->remove(interfaceName);  // nothing when no DNS was set
        _forget(interfaceName);
        if (started.cancelled)
            throw BackendError(u"Запуск туннеля отменён"_s);
        throw BackendError(userMessage.isEmpty() ? u"Не удалось поднять туннель WireGuard"_s : userMessage);
    }
    if (config.dnsServers.isEmpty())
        co_return;
    // DNS that does not take effect fails the start: what it set is undone already, the
    // tunnel goes as well.
    std::optional<BackendError> dnsFailure;
    try {
        co_await _dns->apply(interfaceName, config.dnsServers, config.dnsSearch);
    } catch (const BackendError& failure) {
        dnsFailure = failure;
    }
    if (dnsFailure) {
        try {
            co_await down(interfaceName);
        } catch (const BackendError& error) {
            qWarning("tunneld: %s could not be taken down after its DNS failed: %s", qPrintable(interfaceName),
                     qPrintable(error.message));
        }
        throw *dnsFailure;
    }
}

InterfaceSetup interfaceSetup(const TunnelConfig& config)
{
    InterfaceSetup setup;
    setup.addresses = config.addresses;
    setup.mtu = config.mtu.value_or(defaultMtu);
    // Ranges are few or unique in practice; a set keeps ten thousand of them linear.
    QSet<QString> seen;
    for (const auto& peer : config.peers) {
        for (const auto& range : peer.allowedIps) {
            if (seen.contains(range))
                continue;
            seen.insert(range);
            // A range of length 0 goes into the tunnel's own table, which the policy rules
            // send everything without the tunnel's mark to.
            (range.endsWith(u"/0"_s) ? setup.tableRoutes : setup.routes).append(range);
        }
    }
    if (!setup.tableRoutes.isEmpty())
        setup.table = tunnelFirewallMark;
    return setup;
}

// A tunnel, step by step: one child process where wg-quick runs a few dozen. The interface
// (kernel module, else wireguard-go); addresses, MTU, link up, the routes of the allowed
// ranges and, for a full tunnel, its policy rules in one rtnetlink batch; then its keys,
// peers and (full tunnel) firewall mark (wireguard-go's control socket, else `wg setconf`
// with the text on standard input).
QCoro::Task<ProcessResult> WireGuardBackend::_upDirect(QString interfaceName, TunnelConfig config,
                                                      std::shared_ptr<Cancellation> cancellation,
                                                      std::chrono::milliseconds limit, QString mark,
                                                      QString* userMessage)
{
    const QDeadlineTimer deadline(limit);
    const auto left = [&deadline] {
        return std::max<std::chrono::milliseconds>(std::chrono::milliseconds(deadline.remainingTime()),
                                                   std::chrono::milliseconds(1));
    };
    ProcessResult step;
    qint64 wireguardGo = 0;
    if (QFileInfo::exists(u"/sys/module/wireguard"_s))
        step = co_await runProcess(u"ip"_s, arguments(u"link"_s, u"add"_s, u"dev"_s, interfaceName, u"type"_s,
                                                      u"wireguard"_s),
                                   {}, left(), cancellation);
    else
        step = co_await _startWireguardGo(interfaceName, cancellation, left(), &wireguardGo);
    if (!step.ok()) {
        // Another program's device that appeared under the name while wireguard-go opened it
        // (between that program's TUNSETIFF and its TUNSETPERSIST) makes wireguard-go give up.
        if (isPersistentTun(interfaceName))
            *userMessage = u"Интерфейс %1 занят другой программой"_s.arg(interfaceName);
        co_return step;
    }
    // The interface just made (by `ip link add`, or the one wireguard-go holds) is recorded as
    // the helper's own at once: whatever else turns up under the name is never touched.
    std::optional<int> index;
    try {
        index = interfaceIndex(interfaceName);
    } catch (const ProbeError&) {
    }
    if (wireguardGo > 0 && isPersistentTun(interfaceName)) {
        // Another program's device appeared under the name while wireguard-go started, and
        // wireguard-go took it: it goes on without ours, and nothing of it is touched.
        ::kill(pid_t(wireguardGo), SIGTERM);
        step.exitCode = 1;
        step.standardError = "another program's tun device took the name";
        *userMessage = u"Интерфейс %1 занят другой программой"_s.arg(interfaceName);
        co_return step;
    }
    if (!index || !_claim(interfaceName, *index, mark)) {
        if (wireguardGo > 0)
            ::kill(pid_t(wireguardGo), SIGTERM);  // its interface goes with it
        else if (index)
            deleteInterfaceByIndex(*index);
        step.exitCode = 1;
        step.standardError = "the new interface could not be recorded";
        co_return step;
    }
    // Addresses and routes first: the first handshake, which starts as soon as the peer is
    // set, then finds the interface ready and the tunnel usable.
    const auto refused = index ? configureInterface(*index, interfaceSetup(config))
                               : std::optional<SetupFailure>(SetupFailure{u"the interface did not appear"_s, {}});
    if (refused) {
        step.exitCode = 1;
        step.standardError = refused->log.toUtf8();
        if (refused->routeInUse)
            *userMessage = routeInUseText(*refused->routeInUse);
        co_return step;
    }
    // wireguard-go takes its keys and peers on its control socket (no child process); the
    // kernel module, or an endpoint given by name, needs `wg`.
    const auto controlSet = renderControlSet(config);
    const auto controlPath = controlPathOf(interfaceName);
    if (controlSet && QFileInfo::exists(controlPath)) {
        qCDebug(lcTiming, "control set sent");
        // The start's own time: under load wireguard-go may take a while to listen.
        const auto answer = co_await controlExchange(controlPath, *controlSet, left());
        qCDebug(lcTiming, "control set answered");
        step.exitCode = answer.contains("errno=0\n") ? 0 : 1;
        if (!step.ok())
            step.standardError = "wireguard-go refused the configuration: " + answer.trimmed();
    } else {
        step = co_await runProcess(u"wg"_s, arguments(u"setconf"_s, interfaceName, u"/dev/stdin"_s),
                                   renderWgConfig(config).toUtf8(), left(), cancellation);
    }
    co_return step;
}

// wireguard-go in the foreground of a process group of its own, detached from the helper: one
// Go start-up where its own daemon mode takes two, and the tunnel outlives a helper that is
// killed, as a daemon would. Ready once its interface and its control socket are there.
QCoro::Task<ProcessResult> WireGuardBackend::_startWireguardGo(QString interfaceName,
                                                              std::shared_ptr<Cancellation> cancellation,
                                                              std::chrono::milliseconds limit, qint64* started)
{
    ProcessResult result;
    const auto wireguardGo = QStandardPaths::findExecutable(u"wireguard-go"_s);
    if (wireguardGo.isEmpty()) {
        result.ran = true;
        result.standardError = "wireguard-go is not installed";
        co_return result;
    }
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"WG_PROCESS_FOREGROUND"_s, u"1"_s);
    // No interface is under the name now: a control socket left by a wireguard-go that was
    // killed would look ready before the new one replaces it.
    const auto controlPath = controlPathOf(interfaceName);
    QFile::remove(controlPath);
    qCDebug(lcTiming, "process wireguard-go %s started", qPrintable(interfaceName));
    const qint64 pid = startDetachedInGroup(wireguardGo, arguments(interfaceName), environment);
    if (pid <= 0) {
        result.ran = true;
        result.standardError = "wireguard-go did not start";
        co_return result;
    }
    const QDeadlineTimer deadline(limit);
    for (;;) {
        std::optional<int> index;
        try {
            index = interfaceIndex(interfaceName);
        } catch (const ProbeError&) {
        }
        // Its own interface: another one that appears under the name meanwhile is not it.
        if (index && QFileInfo::exists(controlPath) && holdsTun(pid, interfaceName)) {
            *started = pid;
            qCDebug(lcTiming, "process wireguard-go %s ready", qPrintable(interfaceName));
            result.ran = true;
            result.exitCode = 0;
            co_return result;
        }
        const bool alive = ::kill(pid_t(pid), 0) == 0;
        result.cancelled = cancellation && cancellation->isCancelled();
        if (!alive || result.cancelled || deadline.hasExpired()) {
            if (alive)
                ::kill(pid_t(pid), SIGKILL);
            result.ran = !alive;
            result.exitCode = 1;
            result.standardError = alive ? QByteArray() : "wireguard-go ended before its interface was ready";
            co_return result;
        }
        co_await QCoro::sleepFor(2ms);
    }
}

// Whether the tunnel recorded under `interfaceName` was brought up by wg-quick: a full tunnel
// of an older helper, handed over on an upgrade, whose policy routing only wg-quick takes
// away. This helper records its own full tunnels' routing. The file is the helper's own
// rewrite, so a look at its AllowedIPs lines tells (a whole parse of ten thousand ranges
// would hold up the stop); a file that cannot be read, or is not such a rewrite, counts as one.
bool WireGuardBackend::_madeByWgQuick(const QString& interfaceName) const
{
    if (QFile::exists(_routingPath(interfaceName)))
        return false;
    QFile file(configPath(interfaceName));
    if (!file.open(QIODevice::ReadOnly))
        return true;
    const auto text = QString::fromLatin1(file.readAll());
    if (!text.startsWith(u"[Interface]\n"_s))
        return true;
    const auto allowed = u"AllowedIPs = "_s;
    for (const auto line : QStringView(text).split(u'\n')) {
        if (!line.startsWith(allowed))
            continue;
        for (const auto range : line.mid(allowed.size()).split(u", "_s)) {
            if (range.endsWith(u"/0"_s))
                return true;
        }
    }
    return false;
}

QString WireGuardBackend::_routingPath(const QString& interfaceName) const
{
    return QDir(_stateDirectory).filePath(interfaceName + u".routing"_s);
}

namespace {

const QString sourceValidMark = u"/proc/sys/net/ipv4/conf/all/src_valid_mark"_s;

// The record: "<table> <families> <src_valid_mark before>", e.g. "51820 4,6 0".
struct RoutingRecord {
    quint32 table = 0;
    QList<int> families;
    QByteArray sourceValidMarkBefore;
};

std::optional<RoutingRecord> readRoutingRecord(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    static const QRegularExpression shape(u"^([1-9][0-9]{0,9}) ((?:4|6|4,6)) ([01])\n$"_s);
    const auto match = shape.match(QString::fromLatin1(file.read(64)));
    if (!match.hasMatch())
        return std::nullopt;
    RoutingRecord record;
    record.table = match.captured(1).toUInt();
    for (const auto& family : match.captured(2).split(u','))
        record.families.append(family.toInt());
    record.sourceValidMarkBefore = match.captured(3).toLatin1();
    return record;
}

}  // namespace

// A full tunnel's policy routing, as wg-quick sets it up: the device marks its own packets,
// "not fwmark T lookup T" and "lookup main suppress_prefixlength 0" in each family with a
// range of length 0, the default routes in table T, and the kernel told to take the mark into
// account when it checks where an answer came from (src_valid_mark). Recorded first, with
// the setting as it was, so that the way down restores exactly that.
bool WireGuardBackend::_recordPolicyRouting(const QString& interfaceName, const TunnelConfig& config)
{
    const auto path = _routingPath(interfaceName);
    QByteArray before = "0";
    // A tunnel rebuilt under its record keeps the setting it found the first time.
    if (const auto kept = readRoutingRecord(path)) {
        before = kept->sourceValidMarkBefore;
    } else {
        QFile setting(sourceValidMark);
        if (setting.open(QIODevice::ReadOnly))
            before = setting.readAll().trimmed() == "1" ? "1" : "0";
    }
    QStringList families;
    const auto setup = interfaceSetup(config);
    for (const auto& range : setup.tableRoutes) {
        const auto family = range.contains(u':') ? u"6"_s : u"4"_s;
        if (!families.contains(family))
            families.append(family);
    }
    std::sort(families.begin(), families.end());
    const auto draft = path + u".new"_s;
    const auto text = QString::number(setup.table).toLatin1() + ' ' + families.join(u',').toLatin1() + ' ' + before + '\n';
    if (!writeFile(draft, text) || ::rename(QFile::encodeName(draft).constData(), QFile::encodeName(path).constData()) != 0) {
        QFile::remove(draft);
        return false;
    }
    QFile setting(sourceValidMark);
    if (!setting.open(QIODevice::WriteOnly) || setting.write("1\n") != 2 || !setting.flush())
        qWarning("tunneld: cannot set src_valid_mark: %s", qPrintable(setting.errorString()));
    return true;
}

// Takes away what the record says this helper added for a full tunnel (the routes in its
// table went with the interface), then the record. False when the kernel kept a rule.
bool WireGuardBackend::_removePolicyRouting(const QString& interfaceName)
{
    const auto path = _routingPath(interfaceName);
    if (!QFile::exists(path))
        return true;
    const auto record = readRoutingRecord(path);
    if (record && !removePolicyRouting(record->table, record->families)) {
        qWarning("tunneld: the policy rules of %s could not all be removed", qPrintable(interfaceName));
        return false;
    }
    if (record && record->sourceValidMarkBefore == "0") {
        QFile setting(sourceValidMark);
        if (!setting.open(QIODevice::WriteOnly) || setting.write("0\n") != 2)
            qWarning("tunneld: cannot restore src_valid_mark");
    }
    QFile::remove(path);
    return true;
}

// A full tunnel's policy routing as wg-quick sets it up: "not fwmark T lookup T" and "lookup main
// suppress_prefixlength 0" in both families, and its nft tables "wg-quick-<interface>".
// wg-quick takes them away only while the interface exists; when the interface vanished
// outside us they would stay and keep the next start from working.
QCoro::Task<void> WireGuardBackend::_removeFullTunnelRouting(QString interfaceName)
{
    static const QRegularExpression markRule(u"not from all fwmark (0x[0-9a-f]+) lookup (\\d+)"_s);
    // Lists in locals: GCC 12 miscompiles a range-for over a braced list inside a coroutine.
    const QStringList ipFamilies{u"-4"_s, u"-6"_s};
    for (const auto& family : ipFamilies) {
        const auto listed = co_await runProcess(u"ip"_s, arguments(family, u"rule"_s, u"show"_s), {}, 2s);
        const auto rules = QString::fromUtf8(listed.standardOutput);
        bool ours = false;
        for (const auto& line : rules.split(u'\n')) {
            const auto match = markRule.match(line);
            if (!match.hasMatch() || match.captured(1).toUInt(nullptr, 16) != match.captured(2).toUInt())
                continue;
            ours = true;
            co_await runProcess(u"ip"_s, arguments(family, u"rule"_s, u"delete"_s, u"table"_s, match.captured(2)), {}, 2s);
        }
        if (ours && rules.contains(u"lookup main suppress_prefixlength 0"_s))
            co_await runProcess(u"ip"_s,
                                arguments(family, u"rule"_s, u"delete"_s, u"table"_s, u"main"_s,
                                          u"suppress_prefixlength"_s, u"0"_s),
                                {}, 2s);
    }
    if (!QStandardPaths::findExecutable(u"nft"_s).isEmpty()) {
        const QStringList nftFamilies{u"ip"_s, u"ip6"_s};
        for (const auto& family : nftFamilies)
            co_await runProcess(u"nft"_s, arguments(u"delete"_s, u"table"_s, family, u"wg-quick-"_s + interfaceName), {}, 2s);
    }
}

QCoro::Task<void> WireGuardBackend::down(QString interfaceName)
{
    const auto path = configPath(interfaceName);
    // Awaited results go into locals first: GCC 12 miscompiles a co_await inside a condition.
    const Presence before = presence(interfaceName);
    // The interface the helper made, under whatever name it has now: renamed outside, it is
    // still the helper's to take down.
    const auto own = _ownIndex(interfaceName);
    // Our configuration file without our interface: the tunnel we made vanished outside us.
    const bool vanished = before == Presence::absent && !own && QFile::exists(path);
    // Read before anything goes: the way down takes the record of this helper's own routing.
    const bool wgQuick = QFile::exists(path) && _madeByWgQuick(interfaceName);
    if (own) {
        const auto identity = linkByIndex(*own);
        const bool renamed = identity && identity->name != interfaceName;
        if (renamed)
            qWarning("tunneld: %s was renamed to %s outside the helper; it goes all the same", qPrintable(interfaceName),
                     qPrintable(identity->name));
        if (wgQuick && !renamed) {
            const auto stopped = co_await runProcess(u"wg-quick"_s, arguments(u"down"_s, path), {}, 8s);
            if (!stopped.ok())
                qWarning("tunneld: wg-quick down %s failed (exit %d): %s", qPrintable(interfaceName),
                         stopped.exitCode, qPrintable(logExcerpt(stopped.standardError)));
        } else if (!deleteInterfaceByIndex(*own)) {
            // Addresses and routes go with the interface; wireguard-go ends when its device goes.
            qWarning("tunneld: the kernel refused to delete %s", qPrintable(interfaceName));
        }
        // After a failed wg-quick the interface goes by hand, as long as it is still ours.
        const auto meanwhile = _ownIndex(interfaceName);
        if (meanwhile)
            deleteInterfaceByIndex(*meanwhile);
        // wg-quick's policy routing is its own to take away; without the name it cannot.
        if (wgQuick && renamed)
            co_await _removeFullTunnelRouting(interfaceName);
    }
    // This helper's own full tunnel: its policy rules are not bound to the interface and go
    // by the record, whether the interface went by our hand, outside us or under another name.
    // Rules the kernel kept stay recorded for the next stop.
    _removePolicyRouting(interfaceName);
    if (before != Presence::foreign)
        co_await _dns->remove(interfaceName);  // nothing when no DNS was set
    if (vanished && wgQuick)
        co_await _removeFullTunnelRouting(interfaceName);
    const auto left = _ownIndex(interfaceName);
    if (left)
        throw BackendError(u"Не удалось удалить интерфейс туннеля"_s);
    _forget(interfaceName);
}

QCoro::Task<PeerStatus> WireGuardBackend::peerStatus(QString interfaceName)
{
    const auto controlPath = controlPathOf(interfaceName);
    if (QFileInfo::exists(controlPath)) {
        // wireguard-go answers "get" on its control socket: no child process.
        const auto answer = co_await controlExchange(controlPath, "get=1\n\n", 1s);
        if (!answer.contains("errno=0"))
            throw ProbeError(u"Нет связи с WireGuard"_s);
        co_return parseUapiStatus(answer);
    }
    const auto shown = co_await runProcess(u"wg"_s, arguments(u"show"_s, interfaceName, u"dump"_s), {}, 3s);
    if (!shown.ok())
        throw ProbeError(u"Нет связи с WireGuard"_s);
    co_return parseWgDump(shown.standardOutput);
}

std::unique_ptr<TunnelBackend> makeSystemBackend(const QString& stateDirectory)
{
    return std::make_unique<WireGuardBackend>(stateDirectory);
}

}  // namespace vant::tunneld
