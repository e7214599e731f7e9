// The helper's child processes: bounded in time, killed with their own children when their
// operation is cancelled, and never given a say over the helper's event loop.

#include "process_runner.h"
#include "support/await.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <csignal>
#include <unistd.h>

using namespace vant::tunneld;
using vant::test::awaitTask;
using vant::test::spinUntil;

namespace {

// A child that starts a grandchild (writing its pid to `pidFile`) and waits for it.
QStringList familyScript(const QString& pidFile)
{
    return {QStringLiteral("-c"), QStringLiteral("sleep 60 & echo $! > %1; wait").arg(pidFile)};
}

// A shell line that writes, to the file in $1, its own pid, parent, process group and session
// (fields 4–6 of /proc/<pid>/stat), what its standard input is and $VANT_MARK.
const QString whoAmI = QStringLiteral(
    "echo $$ $(cut -d' ' -f4-6 /proc/$$/stat) $(readlink /proc/$$/fd/0) \"$VANT_MARK\" > \"$1\"");

bool alive(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    return status.open(QIODevice::ReadOnly) && !status.readAll().contains("State:\tZ");
}

}  // namespace

class TunnelProcessTest : public QObject {
    Q_OBJECT
    QTemporaryDir _dir;

private slots:
    void reportsOutputAndExitCode()
    {
        const auto result = awaitTask(runProcess("sh", arguments("-c", "cat; echo err >&2; exit 3"), "in"));
        QVERIFY(result.ran);
        QVERIFY(!result.ok());
        QCOMPARE(result.exitCode, 3);
        QCOMPARE(result.standardOutput, QByteArray("in"));
        QCOMPARE(result.standardError, QByteArray("err\n"));
    }

    void missingProgramDoesNotRun()
    {
        const auto result = awaitTask(runProcess("/nonexistent/program", {}));
        QVERIFY(!result.ran);
        QVERIFY(!result.cancelled);
    }

    // Time-out and cancellation end the child and everything it started.
    void endsTheWholeFamily_data()
    {
        QTest::addColumn<bool>("cancel");
        QTest::newRow("time-out") << false;
        QTest::newRow("cancelled") << true;
    }
    void endsTheWholeFamily()
    {
        QFETCH(bool, cancel);
        const auto pidFile = _dir.filePath(QStringLiteral("grandchild-%1").arg(cancel));
        auto cancellation = std::make_shared<Cancellation>();
        auto task = runProcess("sh", familyScript(pidFile), {},
                               cancel ? std::chrono::milliseconds(60000) : std::chrono::milliseconds(300), cancellation);
        QVERIFY(spinUntil([&] { return QFile(pidFile).size() > 0; }));
        QFile file(pidFile);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const auto grandchild = file.readAll().trimmed().toLongLong();
        QVERIFY(alive(grandchild));
        if (cancel)
            QTimer::singleShot(0, cancellation.get(), &Cancellation::cancel);
        const auto result = awaitTask(std::move(task), std::chrono::seconds(10));
        QVERIFY(!result.ran);
        QCOMPARE(result.cancelled, cancel);
        QVERIFY(spinUntil([&] { return !alive(grandchild); }, std::chrono::seconds(5)));
    }

    // Both kinds of child lead a process group of their own (killed as a whole) inside the
    // helper's session: a session of its own would also be a scheduling group of its own
    // (kernel.sched_autogroup_enabled), which cost the tunnel most of its throughput on a busy
    // machine. A detached one is nobody's child here, reads /dev/null and gets its environment.
    void startsInAGroupOfItsOwnInTheHelpersSession_data()
    {
        QTest::addColumn<bool>("detached");
        QTest::newRow("child (runProcess)") << false;
        QTest::newRow("detached (startDetachedInGroup)") << true;
    }
    void startsInAGroupOfItsOwnInTheHelpersSession()
    {
        QFETCH(bool, detached);
        const auto file = _dir.filePath(QStringLiteral("who-%1").arg(detached));
        const auto argv = arguments("-c", whoAmI, "sh", file);
        qint64 started = 0;
        if (detached) {
            auto environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("VANT_MARK"), QStringLiteral("marked"));
            started = startDetachedInGroup(QStringLiteral("/bin/sh"), argv, environment);
            QVERIFY(started > 0);
            QVERIFY(spinUntil([&] { return QFile(file).size() > 0 && !alive(started); }, std::chrono::seconds(10)));
        } else {
            QVERIFY(awaitTask(runProcess("sh", argv)).ok());
        }
        QFile written(file);
        QVERIFY(written.open(QIODevice::ReadOnly));
        const auto fields = QString::fromUtf8(written.readAll()).split(u' ', Qt::SkipEmptyParts);
        QCOMPARE(fields.size(), 6);
        const auto pid = fields[0].toLongLong();
        if (detached)
            QCOMPARE(pid, started);
        QCOMPARE(fields[1].toLongLong() == qint64(::getpid()), !detached);  // parent
        QCOMPARE(fields[2].toLongLong(), pid);  // leads its own process group
        QCOMPARE(fields[3].toLongLong(), qint64(::getsid(0)));  // in the helper's session
        QCOMPARE(fields[4] == u"/dev/null", detached);
        QCOMPARE(fields[5].trimmed(), detached ? QStringLiteral("marked") : QString());
    }

    void detachedMissingProgramEndsByItself()
    {
        const auto pid = startDetachedInGroup(QStringLiteral("/nonexistent/program"), {},
                                              QProcessEnvironment::systemEnvironment());
        // The exec fails in the started process, which then ends at once (it never goes on
        // as a copy of the helper).
        QVERIFY(pid > 0);
        QVERIFY(spinUntil([&] { return !alive(pid); }, std::chrono::seconds(5)));
    }

    void cancelledBeforeStartRunsNothing()
    {
        const auto marker = _dir.filePath(QStringLiteral("ran"));
        auto cancellation = std::make_shared<Cancellation>();
        cancellation->cancel();
        const auto result = awaitTask(runProcess("touch", arguments(marker), {}, std::chrono::seconds(5), cancellation));
        QVERIFY(result.cancelled);
        QVERIFY(!QFile::exists(marker));
    }
};

QTEST_GUILESS_MAIN(TunnelProcessTest)
#include "tunnel_process_test.moc"
