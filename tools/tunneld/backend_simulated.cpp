/*
 * Imitates a tunnel with one small file per interface. up() writes the file after an optional
 * wait, down() and vanish() remove it, and presence() and leftovers() look only at which files
 * exist. peerStatus() works out the first handshake from the recorded start time when it is asked,
 * so no timer has to survive a restart.
 */
#include "backend_simulated.h"

#include <QCoroTimer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTimer>

namespace vant::tunneld {

using namespace Qt::Literals::StringLiterals;

namespace {

const auto suffix = u".simulated"_s;

// The file holds the wall-clock millisecond of the latest handshake (0: none yet) and of up().
struct Record {
    qint64 upMs = 0;
    qint64 handshakeMs = 0;
};

// None means there is no readable file. Missing or malformed fields read as 0, so an empty file
// counts as a tunnel without a handshake.
std::optional<Record> readRecord(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const auto fields = file.readAll().trimmed().split(' ');
    Record record;
    record.upMs = fields.value(0).toLongLong();
    record.handshakeMs = fields.value(1).toLongLong();
    return record;
}

void writeRecord(const QString& path, const Record& record)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(QByteArray::number(record.upMs) + ' ' + QByteArray::number(record.handshakeMs) + '\n');
}

}  // namespace

SimulatedBackend::SimulatedBackend(QString stateDirectory, Options options)
    : _stateDirectory(std::move(stateDirectory)), _options(options)
{
}

QString SimulatedBackend::name() const
{
    return u"simulated"_s;
}

QString SimulatedBackend::_path(const QString& interfaceName) const
{
    return QDir(_stateDirectory).filePath(interfaceName + suffix);
}

// The file is written last, so a cancelled or late start leaves no tunnel behind. The
// configuration is ignored.
QCoro::Task<void> SimulatedBackend::up(QString interfaceName, TunnelConfig, std::shared_ptr<Cancellation> cancellation,
                                       std::chrono::milliseconds limit)
{
    if (_options.upDuration.count() > 0) {
        QTimer timer;
        timer.setSingleShot(true);
        // Restarting the timer at 0 ends the wait below as soon as cancellation is signalled.
        QObject::connect(cancellation.get(), &Cancellation::cancelled, &timer, [&timer] { timer.start(0); });
        // With a duration of 3000 ms and a limit of 2000 ms this waits 2000 ms, and the check
        // further down then reports the timeout.
        timer.start(std::min(_options.upDuration, limit));
        co_await qCoro(timer).waitForTimeout();
    }
    if (cancellation->isCancelled())
        throw BackendError(u"Запуск туннеля отменён"_s);
    if (_options.upDuration > limit)
        throw BackendError(u"Туннель не поднялся вовремя"_s);
    writeRecord(_path(interfaceName), {QDateTime::currentMSecsSinceEpoch(), 0});
}

QCoro::Task<void> SimulatedBackend::down(QString interfaceName)
{
    QFile::remove(_path(interfaceName));
    co_return;
}

Presence SimulatedBackend::presence(const QString& interfaceName)
{
    return QFile::exists(_path(interfaceName)) ? Presence::own : Presence::absent;
}

// The handshake gets the time it was due, not the time of the query: up at 10000 with a delay of
// 500 gives 0 when asked at 10400 and 10500 when asked at 12000. The sent counter grows by 148
// with each successful query and is shared by all tunnels.
QCoro::Task<PeerStatus> SimulatedBackend::peerStatus(QString interfaceName)
{
    const auto record = readRecord(_path(interfaceName));
    if (!record)
        throw ProbeError(u"Туннеля нет"_s);
    PeerStatus status;
    status.latestHandshakeMs = record->handshakeMs;
    if (!status.latestHandshakeMs && _options.handshakeAfter
        && QDateTime::currentMSecsSinceEpoch() - record->upMs >= _options.handshakeAfter->count()) {
        // Kept, so that a helper started again (with other options) still sees it.
        status.latestHandshakeMs = record->upMs + _options.handshakeAfter->count();
        writeRecord(_path(interfaceName), {record->upMs, status.latestHandshakeMs});
    }
    // Keep-alives go out all the time.
    status.sentBytes = (_sent += 148);
    co_return status;
}

// Strips the suffix that _path() adds, so "wg0.simulated" gives "wg0".
QStringList SimulatedBackend::leftovers() const
{
    QStringList names;
    const auto files = QDir(_stateDirectory).entryList({u"*"_s + suffix}, QDir::Files);
    for (const auto& file : files)
        names.append(file.chopped(suffix.size()));
    return names;
}

void SimulatedBackend::vanish()
{
    const auto names = leftovers();
    for (const auto& name : names) {
        // The file goes first, so code reacting to interfaceGone() already finds the tunnel
        // absent.
        QFile::remove(_path(name));
        interfaceGone(name);
    }
}

// Overwrites an earlier handshake and keeps the start time. peerStatus() then reports the stored
// value even when handshakeAfter is none.
void SimulatedBackend::handshakeNow()
{
    const auto names = leftovers();
    for (const auto& name : names) {
        auto record = readRecord(_path(name)).value_or(Record{});
        record.handshakeMs = QDateTime::currentMSecsSinceEpoch();
        writeRecord(_path(name), record);
    }
}

}  // namespace vant::tunneld
