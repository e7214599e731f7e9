// Soak: many connects and disconnects through the real client logic, the development
// backend and the tunnel helper with the real WireGuard backend (set up by system-e2e.sh).
// After a warm-up, nothing may grow: the client's descriptors and memory, the helper's
// descriptors, and the client namespace's processes, interfaces, routing rules and nft
// ruleset. VANT_SOAK_CYCLES sets the number of cycles (scripts/soak; the suite runs a few).
#include "app/zavo_app.h"
#include "e2e_net.h"
#include "platform/tunnel_channels.h"
#include "support/await.h"

#include <QCoro/QCoroTimer>
#include <QDir>
#include <QFile>
#include <QSslCertificate>
#include <QTest>

#include <cstdio>
#include <map>

using namespace vant;
using namespace std::chrono_literals;

namespace {

using Census = std::map<QString, qint64>;

// The client's own figures, from /proc.
void measureSelf(Census& census)
{
    census[QStringLiteral("client_fds")] = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size();
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("VmRSS:"))
                census[QStringLiteral("client_rss_kib")] = line.mid(6).trimmed().split(' ').value(0).toLongLong();
            if (line.startsWith("Threads:"))
                census[QStringLiteral("client_threads")] = line.mid(8).trimmed().toLongLong();
        }
    }
}

// Everything at once: the client and, from e2e-net.sh, the helper and its namespace.
std::optional<Census> measure()
{
    const test::NetOutcome outcome = test::runNet({QStringLiteral("census")});
    if (!outcome.ok)
        return std::nullopt;
    Census census;
    for (const QString& line : outcome.output.split(u'\n')) {
        const QStringList fields = line.split(u' ');
        if (fields.size() == 2)
            census[fields[0]] = fields[1].toLongLong();
    }
    measureSelf(census);
    return census;
}

}  // namespace

class SoakTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("VANT_E2E_BASE_URL"))
            QSKIP("run through system-e2e.sh (scripts/soak), which starts the backend and the tunnel helper");
        QCoreApplication::setOrganizationName(QStringLiteral("VANT"));
        QCoreApplication::setApplicationName(QStringLiteral("VANT"));
        registerPlatformTunnelChannels();
    }

    void connectDisconnectCyclesLeaveNothingBehind()
    {
        const int cycles = qEnvironmentVariableIsSet("VANT_SOAK_CYCLES") ? qEnvironmentVariableIntValue("VANT_SOAK_CYCLES") : 10;
        QVERIFY2(cycles >= 2, "VANT_SOAK_CYCLES: at least 2");
        const int warmUp = std::min(5, cycles / 2);

        ZavoApp::Options options;
        options.baseUrl = QUrl(qEnvironmentVariable("VANT_E2E_BASE_URL"));
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.addCaCertificates(QSslCertificate::fromPath(qEnvironmentVariable("VANT_E2E_CA")));
        options.ssl = ssl;
        // Real timers, shorter than the client's own: the tunnel is real, so time must pass.
        options.delay = [](std::chrono::milliseconds) -> QCoro::Task<void> { co_await QCoro::sleepFor(50ms); };
        ZavoApp app(std::move(options));
        AppController* controller = app.controller();
        QVERIFY(test::spinUntil([&] { return controller->isReady(); }, 30s));

        const QString login = QStringLiteral("soak-%1").arg(QCoreApplication::applicationPid());
        try {
            test::awaitTask(controller->registerAccount(login, QStringLiteral("secret-1")), 30s);
            test::awaitTask(controller->purchaseSubscription(), 30s);
        } catch (const std::exception& e) {
            QFAIL(e.what());
        }
        QVERIFY(controller->subscriptionActive());

        std::optional<Census> before;
        for (int cycle = 1; cycle <= cycles; ++cycle) {
            try {
                test::awaitTask(controller->toggleVpn(), 60s);
            } catch (const std::exception& e) {
                QFAIL(qPrintable(QStringLiteral("cycle %1, connect: %2").arg(cycle).arg(QString::fromUtf8(e.what()))));
            }
            QVERIFY2(controller->vpnState() == VpnConnectionState::connected, qPrintable(QStringLiteral("cycle %1").arg(cycle)));
            QVERIFY(test::tunnelLinkExists());
            try {
                test::awaitTask(controller->toggleVpn(), 60s);
            } catch (const std::exception& e) {
                QFAIL(qPrintable(QStringLiteral("cycle %1, disconnect: %2").arg(cycle).arg(QString::fromUtf8(e.what()))));
            }
            QVERIFY2(controller->vpnState() == VpnConnectionState::disconnected, qPrintable(QStringLiteral("cycle %1").arg(cycle)));
            QVERIFY(!test::tunnelLinkExists());
            if (cycle == warmUp) {
                before = measure();
                QVERIFY2(before, "census failed");
            }
        }
        const std::optional<Census> after = measure();
        QVERIFY2(after, "census failed");

        // The report: every figure after the warm-up and at the end.
        const int measured = cycles - warmUp;
        std::printf("soak: %d connect/disconnect cycles, figures after cycle %d and after cycle %d:\n", cycles, warmUp, cycles);
        for (const auto& [key, value] : *after)
            std::printf("  %-16s %10lld %10lld  %+lld\n", qPrintable(key), before->at(key), value, value - before->at(key));
        std::fflush(stdout);

        // Exact figures: anything more is left over from a cycle.
        for (const char* key : {"client_fds", "helper_fds", "processes", "links", "rules", "nft_lines", "client_threads"}) {
            const QString k = QString::fromLatin1(key);
            QVERIFY2(after->at(k) <= before->at(k),
                     qPrintable(QStringLiteral("%1 grew from %2 to %3 over %4 cycles").arg(k).arg(before->at(k)).arg(after->at(k)).arg(measured)));
        }
        // Memory moves a little with the allocator; a leak per cycle adds up beyond this. Under
        // AddressSanitizer freed memory waits in its quarantine, so the figure says nothing there
        // (LeakSanitizer judges leaks instead); ./scripts/soak judges it on a plain build.
#if defined(__SANITIZE_ADDRESS__)
        std::printf("soak: memory not judged in a sanitizer build\n");
        return;
#endif
        const qint64 rssGrowth = after->at(QStringLiteral("client_rss_kib")) - before->at(QStringLiteral("client_rss_kib"));
        const qint64 allowed = 4096 + 16 * measured;
        QVERIFY2(rssGrowth <= allowed, qPrintable(QStringLiteral("the client's memory grew by %1 KiB over %2 cycles (allowed %3 KiB)")
                                                      .arg(rssGrowth).arg(measured).arg(allowed)));
    }
};

QTEST_GUILESS_MAIN(SoakTest)
#include "soak_test.moc"
