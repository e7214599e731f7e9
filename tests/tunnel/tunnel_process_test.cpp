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

using namespace vant::tunneld;
using vant::test::awaitTask;
using vant::test::spinUntil;

namespace {

// A child that starts a grandchild (writing its pid to `pidFile`) and waits for it.
QStringList familyScript(const QString& pidFile)
{
    return {QStringLiteral("-c"), QStringLiteral("sleep 60 & echo $! > %1; wait").arg(pidFile)};
}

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
