// The tunnel's DNS, checked by its effect: the helper with the real WireGuard backend inside
// network namespaces this test creates, with openresolv governing the client namespace's
// resolver (its resolv.conf is /etc/netns/<namespace>/resolv.conf, its state in the lab's
// folder). A start whose DNS does not take effect fails with the Russian text and leaves
// nothing; a stop gives the namespace its resolver file back byte for byte. The machine's own
// /etc/resolv.conf is never touched. Needs root and /dev/net/tun.

#include "netns_lab.h"
#include "platform/tunnel_socket_channel.h"
#include "services/tunnel_plugin.h"
#include "support/await.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QtTest>

#include <sys/stat.h>

using namespace vant;
using namespace vant::test;

namespace {

const LabNames labNames{QStringLiteral("vantdns-srv"), QStringLiteral("vantdns-cli"), QStringLiteral("vantdnssrv"),
                        QStringLiteral("zavotd1"), QStringLiteral("vantdns"), 47};
const QString failureText = QStringLiteral("Не удалось применить DNS-серверы VPN");

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

bool writeAll(const QString& path, const QByteArray& bytes, QFile::Permissions permissions = {})
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const bool written = file.write(bytes) == bytes.size();
    file.close();
    return written && (!permissions || file.setPermissions(permissions));
}

QStringList nameserversIn(const QByteArray& text)
{
    QStringList servers;
    for (const auto& line : text.split('\n')) {
        if (line.startsWith("nameserver "))
            servers.append(QString::fromLatin1(line.mid(11).trimmed()));
    }
    return servers;
}

}  // namespace

class TunnelDnsE2eTest : public QObject {
    Q_OBJECT

    std::unique_ptr<NetnsLab> _lab;
    QByteArray _machineResolvConf;

    QString etcDir() const { return QStringLiteral("/etc/netns/") + _lab->names().clientNs; }
    QString resolvConf() const { return etcDir() + QStringLiteral("/resolv.conf"); }
    QString openresolvState() const { return _lab->dir() + QStringLiteral("/resolvconf"); }
    QString uplinkResolver() const { return QStringLiteral("10.231.%1.1").arg(_lab->names().subnet); }
    // What openresolv holds for the tunnel's interface.
    bool openresolvHoldsTheTunnel() const
    {
        return QFile::exists(openresolvState() + QStringLiteral("/interfaces/tun.") + _lab->names().clientInterface);
    }
    bool protectionTable() const
    {
        return ok("ip", {"netns", "exec", _lab->names().clientNs, "nft", "list", "table", "inet", "vant"});
    }
    QStringList stateFiles() const { return QDir(_lab->stateDir()).entryList(QDir::Files); }

    std::shared_ptr<TunnelHelperLink> link() const
    {
        return std::make_shared<TunnelHelperLink>(_lab->socketPath(), std::chrono::seconds(30));
    }

    // A wrapper that starts the helper in a private mount namespace whose files are as `mode`
    // says: "readonly": resolv.conf read-only (resolvconf cannot write it and says so, yet exits
    // 0); "unit": /etc read-only but resolv.conf writable, as the package's service has it.
    QString wrapper(const QString& mode) const
    {
        const auto path = _lab->dir() + QStringLiteral("/helper-") + mode + QStringLiteral(".sh");
        QByteArray mounts;
        if (mode == QLatin1String("readonly"))
            mounts = "mount --bind /etc/resolv.conf /etc/resolv.conf\n"
                     "mount -o remount,bind,ro /etc/resolv.conf\n"
                     "if ( : >> /etc/resolv.conf ) 2>/dev/null; then echo 'resolv.conf stayed writable' >&2; exit 1; fi\n";
        else
            mounts = "mount --rbind /etc /etc\n"
                     "mount -o remount,bind,ro /etc\n"
                     "if touch /etc/.vant-probe 2>/dev/null; then rm -f /etc/.vant-probe; echo '/etc stayed writable' >&2; exit 1; fi\n"
                     "( : >> /etc/resolv.conf ) || { echo 'resolv.conf is not writable' >&2; exit 1; }\n";
        const QByteArray script = "#!/bin/sh\nset -e\nexec unshare --mount --propagation private -- sh -e -c '\n"
            + mounts.replace('\'', "'\\''") + "exec \"$0\" \"$@\"' " + QByteArray(VANT_TUNNELD_PATH) + " \"$@\"\n";
        writeAll(path, script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }

private slots:
    void initTestCase()
    {
        if (const auto why = missingCapability(); !why.isEmpty())
            QSKIP(qPrintable(QStringLiteral("DNS end-to-end test skipped: ") + why));
        if (const auto why = whyNotHere(); !why.isEmpty())
            QFAIL(qPrintable(why));
        _machineResolvConf = readAll(QStringLiteral("/etc/resolv.conf"));
        QString why;
        _lab = openLab(labNames, &why);
        QVERIFY2(_lab, qPrintable(why));
    }

    void cleanupTestCase()
    {
        if (_lab) {
            _lab->stopHelper();
            QDir(etcDir()).removeRecursively();
        }
        forgetLab();
        _lab.reset();
        // Everything happened inside the namespaces.
        QCOMPARE(readAll(QStringLiteral("/etc/resolv.conf")), _machineResolvConf);
    }

    void cleanup()
    {
        _lab->stopHelper();
        qunsetenv("VANT_TUNNELD");
    }

    void appliesByEffectAndRestores_data()
    {
        QTest::addColumn<QString>("sandbox");       // "", "unit" or "readonly" (see wrapper())
        QTest::addColumn<bool>("written");  // the file before was written by resolvconf
        QTest::addColumn<bool>("takesEffect");

        QTest::newRow("openresolv writes the file") << QString() << true << true;
        // openresolv keeps its own copy of a file it did not write beside it (/etc/resolv.conf.bak)
        // and cannot where /etc is read-only: the helper gives the file back itself.
        QTest::newRow("under the unit's sandbox, a file resolvconf did not write") << QStringLiteral("unit") << false
                                                                                   << true;
        QTest::newRow("resolv.conf read-only: resolvconf exits 0 without effect") << QStringLiteral("readonly")
                                                                                   << true << false;
    }

    void appliesByEffectAndRestores()
    {
        QFETCH(QString, sandbox);
        QFETCH(bool, written);
        QFETCH(bool, takesEffect);
        const auto& ns = _lab->names().clientNs;
        const auto tunnelDns = _lab->serverTunnelAddress();

        // The namespace's resolver as a machine with openresolv has it.
        QDir(etcDir()).removeRecursively();
        QDir(openresolvState()).removeRecursively();
        QVERIFY(QDir().mkpath(etcDir()));
        QVERIFY(writeAll(etcDir() + QStringLiteral("/resolvconf.conf"),
                         "resolv_conf=/etc/resolv.conf\nstate_dir=" + openresolvState().toUtf8() + '\n'));
        if (written) {
            QVERIFY(writeAll(resolvConf(), "# Generated by resolvconf\n"));
            QCOMPARE(run("ip", {"netns", "exec", ns, "resolvconf", "-a", "up0"},
                         "nameserver " + uplinkResolver().toUtf8() + '\n')
                         .exitCode,
                     0);
        } else {
            QVERIFY(writeAll(resolvConf(), "# the uplink's own\nnameserver " + uplinkResolver().toUtf8()
                                               + "\noptions edns0\n"));
        }
        const auto before = readAll(resolvConf());
        QCOMPARE(nameserversIn(before), QStringList{uplinkResolver()});

        if (!sandbox.isEmpty())
            qputenv("VANT_TUNNELD", wrapper(sandbox).toUtf8());
        QCOMPARE(_lab->startHelper(), QString());
        TunnelPlugin tunnel({std::make_shared<TunnelSocketControlChannel>(link()),
                             std::make_shared<TunnelSocketStageChannel>(link())});
        awaitTask(tunnel.initialize(_lab->names().clientInterface, "VANT"));
        const auto config = _lab->clientConfig(QStringLiteral("51820"), QStringLiteral("DNS = ") + tunnelDns);
        std::optional<QString> failure;
        try {
            awaitTask(tunnel.start(_lab->serverVethAddress() + ":51820", config, "x.WGExtension"),
                      std::chrono::seconds(40));
        } catch (const PlatformException& error) {
            failure = error.message();
        }

        if (takesEffect) {
            QVERIFY2(!failure, qPrintable(failure.value_or(QString())));
            // In effect: the namespace's resolver asks the tunnel's server, and it alone.
            QCOMPARE(nameserversIn(readAll(resolvConf())), QStringList{tunnelDns});
            QVERIFY(openresolvHoldsTheTunnel());
            awaitTask(tunnel.stop(), std::chrono::seconds(40));
        } else {
            QVERIFY(failure);
            QVERIFY2(failure->startsWith(failureText), qPrintable(*failure));
            QVERIFY2(failure->contains(QStringLiteral("/etc/resolv.conf")), qPrintable(*failure));
            QCOMPARE(awaitTask(tunnel.stage()).toString(), QStringLiteral("disconnected"));
        }
        // Nothing of the tunnel is left, and the resolver is as it was, byte for byte.
        QVERIFY(!_lab->clientInterfaceExists());
        QVERIFY(!protectionTable());
        QCOMPARE(stateFiles(), QStringList());
        QVERIFY(!openresolvHoldsTheTunnel());
        QCOMPARE(readAll(resolvConf()), before);
    }
};

QTEST_GUILESS_MAIN(TunnelDnsE2eTest)
#include "tunnel_dns_e2e_test.moc"
