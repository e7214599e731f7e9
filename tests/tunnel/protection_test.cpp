// The helper's held protection over a recording firewall: the intent is on disk before the
// table goes in and gone before the table goes, a refused table leaves the intent as it was,
// and a new helper keeps an intent's table (put in whole again) and removes a table that no
// intent backs. The intent never holds a key.

#include "protection.h"
#include "tunnel_config.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace vant::tunneld;

namespace {

// Fixed keys, so that intentHoldsNoKey() knows the exact text to search for.
const QString privateKey = QStringLiteral("yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=");
const QString publicKey = QStringLiteral("xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=");

FirewallPlan plan(const QString& allowed)
{
    return firewallPlan(QStringLiteral("zavo0"),
                        parseTunnelConfig(QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = 10.77.0.2/32, fd00::2/128\nDNS = 10.77.0.1\n[Peer]\n"
                                                         "PublicKey = %2\nAllowedIPs = %3\nEndpoint = 192.0.2.7:51820\n")
                                              .arg(privateKey, publicKey, allowed)));
}

// Records each operation with whether the intent file existed at that moment.
struct RecordingFirewall : Firewall {
    QString intentPath;
    // Borrowed from the test object, so the entries can be read after the Protection that owns
    // this firewall is gone.
    QStringList* log = nullptr;
    bool refuse = false;
    bool table = false;
    // Logs before it refuses, so a refused attempt shows in the log too, for example as "replace
    // full intent=1", while `table` keeps its earlier value.
    std::optional<QString> replace(const FirewallPlan& plan) override
    {
        log->append(QStringLiteral("replace %1 intent=%2").arg(plan.fullTunnel ? "full" : "split").arg(QFile::exists(intentPath)));
        if (refuse)
            return QStringLiteral("refused");
        table = true;
        return std::nullopt;
    }
    std::optional<QString> remove() override
    {
        log->append(QStringLiteral("remove intent=%1").arg(QFile::exists(intentPath)));
        table = false;
        return std::nullopt;
    }
    bool present() override { return table; }
};

}  // namespace

class ProtectionTest : public QObject {
    Q_OBJECT
private:
    QTemporaryDir _dir;
    QStringList _log;
    // Points into the Protection that make() built last, which owns it; it dangles once that
    // Protection is destroyed.
    RecordingFirewall* _firewall = nullptr;

    // `tableThere` plays a table left by an earlier helper. The recording firewall watches the
    // same protection.json that the tests expect Protection to use, and its address is taken
    // before ownership moves away.
    std::unique_ptr<Protection> make(bool tableThere = false)
    {
        auto firewall = std::make_unique<RecordingFirewall>();
        firewall->intentPath = _dir.filePath(QStringLiteral("protection.json"));
        firewall->log = &_log;
        firewall->table = tableThere;
        _firewall = firewall.get();
        return std::make_unique<Protection>(std::move(firewall), _dir.path());
    }

private slots:
    // Qt Test calls this before each test function and each data row. The directory is shared by
    // them all, so an intent left by one would otherwise be adopted by the next.
    void init()
    {
        QFile::remove(_dir.filePath(QStringLiteral("protection.json")));
        _log.clear();
    }

    void holdThenRelease()
    {
        auto protection = make();
        QCOMPARE(protection->hold(plan(QStringLiteral("0.0.0.0/0"))), std::nullopt);
        QCOMPARE(protection->release(), std::nullopt);
        // The order makes an interruption recoverable. Stopping between the two steps of hold()
        // leaves an intent without a table, which adopt() puts in; stopping within release()
        // leaves a table without an intent, which adopt() removes.
        QCOMPARE(_log, QStringList({"replace full intent=1", "remove intent=0"}));
        QVERIFY(!QFile::exists(protection->intentPath()));
        QVERIFY(!protection->held());
    }

    // Refused while another tunnel's rules are held: that intent stays, and so does its table.
    void refusedReplaceKeepsIntent()
    {
        auto protection = make();
        QCOMPARE(protection->hold(plan(QStringLiteral("10.9.0.0/16"))), std::nullopt);
        // Switched on after the first hold, so a split plan is in force when the full one is
        // refused.
        _firewall->refuse = true;
        QVERIFY(protection->hold(plan(QStringLiteral("0.0.0.0/0"))).has_value());
        QFile file(protection->intentPath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The refused plan was full, so a split plan here shows that the earlier intent is what
        // the file holds; held() is checked for the same in memory.
        const auto kept = decodeIntent(file.readAll());
        QVERIFY(kept);
        QVERIFY(!kept->fullTunnel);
        QVERIFY(protection->held() && !protection->held()->fullTunnel);
        // Without an earlier intent a refusal leaves none.
        auto fresh = make();
        // Both Protection objects share one directory, so the first one's intent has to go to give
        // a start without any.
        QFile::remove(fresh->intentPath());
        // make() has moved _firewall on to the new object's firewall, so the refusal has to be set
        // again.
        _firewall->refuse = true;
        QVERIFY(fresh->hold(plan(QStringLiteral("0.0.0.0/0"))).has_value());
        QVERIFY(!QFile::exists(fresh->intentPath()));
    }

    // `kept` stands both for adopt() answering a plan and for the intent file still existing
    // afterwards; `operations` is the exact firewall log, so an extra call fails the row as well.
    void adopt_data()
    {
        QTest::addColumn<QByteArray>("intent");  // "-": no file
        QTest::addColumn<bool>("tableThere");
        QTest::addColumn<bool>("kept");
        QTest::addColumn<QStringList>("operations");
        const auto full = encodeIntent(plan(QStringLiteral("0.0.0.0/0")));
        QTest::newRow("intent and table: put in whole again") << full << true << true
                                                              << QStringList{"replace full intent=1"};
        QTest::newRow("intent, table gone: put in again") << full << false << true << QStringList{"replace full intent=1"};
        QTest::newRow("table without intent: removed") << QByteArray("-") << true << false
                                                       << QStringList{"remove intent=0"};
        // Well-formed JSON that is not a complete intent. The expected "intent=0" means the file
        // is deleted before the table is removed.
        QTest::newRow("unreadable intent: its table removed") << QByteArray("{\"interface\":\"eth0\"}") << true << false
                                                              << QStringList{"remove intent=0"};
        QTest::newRow("nothing: nothing done") << QByteArray("-") << false << false << QStringList{};
    }
    void adopt()
    {
        QFETCH(QByteArray, intent);
        QFETCH(bool, tableThere);
        QFETCH(bool, kept);
        QFETCH(QStringList, operations);
        auto protection = make(tableThere);
        if (intent != "-") {
            // The file closes at the end of this block, so its content is on disk when adopt()
            // reads it.
            QFile file(protection->intentPath());
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(intent);
        }
        const auto adopted = protection->adopt();
        QCOMPARE(adopted.has_value(), kept);
        QCOMPARE(_log, operations);
        QCOMPARE(QFile::exists(protection->intentPath()), kept);
        // Compares the rendered rules, so the plan read back from disk has to produce the same
        // table as a freshly made one.
        if (kept)
            QCOMPARE(renderFirewallTable(*adopted), renderFirewallTable(plan(QStringLiteral("0.0.0.0/0"))));
    }

    void intentHoldsNoKey()
    {
        const auto text = encodeIntent(plan(QStringLiteral("0.0.0.0/0")));
        QVERIFY(!text.contains(privateKey.toLatin1()));
        QVERIFY(!text.contains(publicKey.toLatin1()));
        // The plan still survives encoding and decoding: the table can be rebuilt in full without
        // either key.
        QCOMPARE(renderFirewallTable(*decodeIntent(text)), renderFirewallTable(plan(QStringLiteral("0.0.0.0/0"))));
    }
};

QTEST_GUILESS_MAIN(ProtectionTest)
#include "protection_test.moc"
