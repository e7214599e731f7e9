// The tunnel's DNS through systemd-resolved's D-Bus API, against a stand-in for
// org.freedesktop.resolve1 on a private bus (a dbus-daemon of this test's own; the helper's
// code finds it through $DBUS_SYSTEM_BUS_ADDRESS). The stand-in records the calls and answers
// the read-back; one accepts the servers but does not apply them, one refuses them. Only the
// stand-in is told anything: resolvconf is replaced by a stub that fails, so that a wrong
// choice of resolver manager can never touch the machine's own /etc/resolv.conf.

#include "dns_linux.h"
#include "tunnel_backend.h"
#include "support/await.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace vant::tunneld;
using vant::test::awaitTask;

namespace {

// Failing rows check only that the error starts with this text, so the helper may append details
// after it, but a change to the wording itself must be made here too.
const QString failureText = QStringLiteral("Не удалось применить DNS-серверы VPN");

// org.freedesktop.resolve1 as far as the tunnel's DNS uses it.
class FakeResolved : public QDBusVirtualObject {
public:
    // Under applies the servers are stored and the read-back returns them. Under ignores every
    // call succeeds but nothing is stored, so only the read-back can reveal the failure. Under
    // refuses the Set calls get an AccessDenied error, while RevertLink, GetLink and the property
    // read are still answered.
    enum class Mode { applies, ignores, refuses };
    Mode mode = Mode::applies;
    // One text entry per call, in order of arrival. The tests compare the whole list, so the
    // format built in handleMessage and the expected strings in the data rows must change
    // together.
    QStringList calls;
    // The servers the link currently has, as the property read reports them. Only SetLinkDNS under
    // applies fills it.
    QList<ResolvedAddress> held;

    QString introspect(const QString&) const override { return {}; }

    // Returning true means a reply was sent. Get and GetLink reply and return early, before the
    // mode is looked at; the other known methods fall through to the shared logging and reply at
    // the end.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        const auto member = message.member();
        const auto arguments = message.arguments();
        // Properties.Get carries the interface name and then the property name, so argument 1
        // gives the entry "Get DNS". The value has to travel inside a D-Bus variant, hence the
        // double wrapping.
        if (message.interface() == QLatin1String("org.freedesktop.DBus.Properties") && member == QLatin1String("Get")) {
            calls.append(QStringLiteral("Get ") + arguments.value(1).toString());
            connection.send(message.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(held)))));
            return true;
        }
        // The link methods take the interface index first; for "lo" that gives entries such as
        // "RevertLink 1".
        const auto index = arguments.value(0).toInt();
        auto call = member + QLatin1Char(' ') + QString::number(index);
        if (member == QLatin1String("SetLinkDNS")) {
            // The list arrives still marshalled, and the cast can unpack it only because
            // initTestCase registered the element types.
            const auto addresses = qdbus_cast<QList<ResolvedAddress>>(arguments.value(1));
            for (const auto& address : addresses)
                call += QLatin1Char(' ') + resolvedAddressText(address);
            if (mode == Mode::applies)
                held = addresses;
        } else if (member == QLatin1String("SetLinkDomains")) {
            // A search domain is logged by name alone and a routing one with a suffix, so a
            // routing-only "~." becomes "~.(route)".
            const auto domains = qdbus_cast<QList<ResolvedDomain>>(arguments.value(1));
            for (const auto& domain : domains)
                call += QLatin1Char(' ') + domain.name + (domain.routingOnly ? QStringLiteral("(route)") : QString());
        } else if (member == QLatin1String("SetLinkDefaultRoute")) {
            call += arguments.value(1).toBool() ? QStringLiteral(" yes") : QStringLiteral(" no");
        } else if (member == QLatin1String("RevertLink")) {
            held.clear();
        } else if (member == QLatin1String("GetLink")) {
            // An object path element escapes a leading digit as an underscore and its hex code:
            // "1" is 0x31, so index 1 becomes "_31" and index 12 would become "_312".
            connection.send(message.createReply(
                QVariant::fromValue(QDBusObjectPath(QStringLiteral("/org/freedesktop/resolve1/link/_3%1").arg(index)))));
            calls.append(call);
            return true;
        } else {
            // QtDBus then answers with an error, and the call does not appear in the log.
            return false;
        }
        calls.append(call);
        // The call is logged before it is refused, so a refused row expects the same entries as a
        // successful one. Reverting is exempt, so that the undo after a refusal can succeed.
        if (mode == Mode::refuses && member != QLatin1String("RevertLink"))
            connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"),
                                                     QStringLiteral("not allowed")));
        else
            connection.send(message.createReply());
        return true;
    }
};

}  // namespace

// QTest needs the enum as a metatype to hold it in a data column, and the macro has to stand at
// global scope.
Q_DECLARE_METATYPE(FakeResolved::Mode)

class TunnelDnsTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    QProcess _bus;
    // The search path as it was before the stub took over, put back in cleanupTestCase.
    QByteArray _path;
    std::unique_ptr<FakeResolved> _resolved;

private slots:
    void initTestCase()
    {
        registerResolvedTypes();
        QVERIFY(_dir.isValid());
        // A stub resolvconf that fails, first and alone on the search path.
        const auto bin = _dir.filePath(QStringLiteral("bin"));
        QVERIFY(QDir().mkpath(bin));
        QFile stub(bin + QStringLiteral("/resolvconf"));
        QVERIFY(stub.open(QIODevice::WriteOnly));
        stub.write("#!/bin/sh\necho 'resolvconf must not run in this test' >&2\nexit 1\n");
        stub.close();
        QVERIFY(stub.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        _path = qgetenv("PATH");
        // The path is replaced, not extended, so no other resolvconf can be found by name. For the
        // same reason the daemon below is started by its absolute path.
        qputenv("PATH", bin.toUtf8());

        // A private bus with a policy that lets the stand-in own resolve1's name.
        const auto config = _dir.filePath(QStringLiteral("bus.conf"));
        QFile file(config);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                   " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig>\n  <type>custom</type>\n  <listen>unix:path="
                   + _dir.filePath(QStringLiteral("bus")).toUtf8()
                   + "</listen>\n  <auth>EXTERNAL</auth>\n"
                     "  <policy context=\"default\">\n    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n"
                     "    <allow send_destination=\"*\"/>\n    <allow receive_sender=\"*\"/>\n  </policy>\n"
                     "</busconfig>\n");
        file.close();
        _bus.start(QStringLiteral("/usr/bin/dbus-daemon"),
                   {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"), QStringLiteral("--print-address")});
        QVERIFY2(_bus.waitForStarted(5000), "dbus-daemon is missing (scripts/deps installs it)");
        // The daemon prints its address once it is listening, so this line serves as the readiness
        // signal as well as the value for the environment.
        QVERIFY(_bus.waitForReadyRead(5000));
        const auto address = _bus.readLine().trimmed();
        QVERIFY(!address.isEmpty());
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", address);

        auto bus = QDBusConnection::connectToBus(QString::fromUtf8(address), QStringLiteral("fake-resolved"));
        QVERIFY(bus.isConnected());
        _resolved = std::make_unique<FakeResolved>();
        // SubPath also routes calls for the link objects below this path to the same handler;
        // without it the property read on ".../link/_31" would not arrive. The object is
        // registered before the name is claimed, so whoever sees the name finds the object.
        QVERIFY(bus.registerVirtualObject(QStringLiteral("/org/freedesktop/resolve1"), _resolved.get(),
                                          QDBusConnection::SubPath));
        QVERIFY(bus.registerService(QStringLiteral("org.freedesktop.resolve1")));
    }

    void cleanupTestCase()
    {
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-resolved"));
        QDBusConnection::disconnectFromBus(QStringLiteral("vant-tunneld-dns"));
        _bus.kill();
        _bus.waitForFinished(5000);
        qputenv("PATH", _path);
    }

    void appliesThroughResolved_data()
    {
        QTest::addColumn<FakeResolved::Mode>("mode");
        QTest::addColumn<QStringList>("servers");
        QTest::addColumn<QStringList>("search");
        QTest::addColumn<bool>("takesEffect");
        QTest::addColumn<QStringList>("calls");  // up to and with the read-back after applying

        const QStringList two{QStringLiteral("10.64.0.53"), QStringLiteral("fd00::53")};
        // The expected order: servers, domains, default route, then the read-back. In resolved the
        // routing domain "~." directs lookups for all names to this link.
        const QStringList setting{QStringLiteral("SetLinkDNS 1 10.64.0.53 fd00::53"),
                                  QStringLiteral("SetLinkDomains 1 corp.example ~.(route)"),
                                  QStringLiteral("SetLinkDefaultRoute 1 yes"), QStringLiteral("GetLink 1"),
                                  QStringLiteral("Get DNS")};
        QTest::newRow("applied: every name goes to the tunnel's servers")
            << FakeResolved::Mode::applies << two << QStringList{QStringLiteral("corp.example")} << true << setting;
        QTest::newRow("applied, no search domain")
            << FakeResolved::Mode::applies << QStringList{QStringLiteral("10.64.0.53")} << QStringList() << true
            << QStringList{QStringLiteral("SetLinkDNS 1 10.64.0.53"), QStringLiteral("SetLinkDomains 1 ~.(route)"),
                           QStringLiteral("SetLinkDefaultRoute 1 yes"), QStringLiteral("GetLink 1"),
                           QStringLiteral("Get DNS")};
        QTest::newRow("accepted but not applied") << FakeResolved::Mode::ignores << two
                                                  << QStringList{QStringLiteral("corp.example")} << false << setting;
        // The full list is expected here too: a refused SetLinkDNS does not cut the sequence short
        // before the read-back.
        QTest::newRow("refused") << FakeResolved::Mode::refuses << two << QStringList{QStringLiteral("corp.example")}
                                 << false << setting;
    }

    void appliesThroughResolved()
    {
        QFETCH(FakeResolved::Mode, mode);
        QFETCH(QStringList, servers);
        QFETCH(QStringList, search);
        QFETCH(bool, takesEffect);
        QFETCH(QStringList, calls);
        _resolved->mode = mode;
        _resolved->calls.clear();
        _resolved->held.clear();
        // A fresh folder for each row, so no record from an earlier row can influence this one.
        QTemporaryDir state;
        TunnelDns dns(state.path());
        // Undoing also ends with a read-back, since a successful reply to RevertLink alone does
        // not prove that the servers are gone.
        const QStringList revert{QStringLiteral("RevertLink 1"), QStringLiteral("GetLink 1"), QStringLiteral("Get DNS")};

        std::optional<QString> failure;
        try {
            // "lo": index 1 in every namespace; only the stand-in hears of it.
            awaitTask(dns.apply(QStringLiteral("lo"), servers, search));
        } catch (const BackendError& error) {
            failure = error.message;
        }
        if (!takesEffect) {
            QVERIFY(failure);
            QVERIFY2(failure->startsWith(failureText), qPrintable(*failure));
            // What was set is reverted at once, and nothing is recorded.
            QCOMPARE(_resolved->calls, calls + revert);
            QVERIFY(!QFile::exists(dns.recordPath(QStringLiteral("lo"))));
            return;
        }
        QVERIFY2(!failure, qPrintable(failure.value_or(QString())));
        QCOMPARE(_resolved->calls, calls);
        QVERIFY(QFile::exists(dns.recordPath(QStringLiteral("lo"))));

        // The way down reverts the link and checks it holds nothing any more.
        _resolved->calls.clear();
        QVERIFY(awaitTask(dns.remove(QStringLiteral("lo"))));
        QCOMPARE(_resolved->calls, revert);
        QVERIFY(_resolved->held.isEmpty());
        QVERIFY(!QFile::exists(dns.recordPath(QStringLiteral("lo"))));
        // Removed again: nothing recorded, nothing sent.
        _resolved->calls.clear();
        QVERIFY(awaitTask(dns.remove(QStringLiteral("lo"))));
        QCOMPARE(_resolved->calls, QStringList());
    }

    // What the resolver file names, and whether the resolver asks the tunnel's servers first.
    void readsWhatIsInUse_data()
    {
        QTest::addColumn<QByteArray>("resolvConf");
        QTest::addColumn<QStringList>("servers");
        QTest::addColumn<bool>("inUse");

        const QStringList one{QStringLiteral("10.64.0.53")};
        QTest::newRow("the tunnel's alone") << QByteArray("# Generated by resolvconf\nnameserver 10.64.0.53\n") << one
                                            << true;
        QTest::newRow("still the uplink's") << QByteArray("nameserver 192.168.1.1\n") << one << false;
        QTest::newRow("the uplink's first") << QByteArray("nameserver 192.168.1.1\nnameserver 10.64.0.53\n") << one
                                            << false;
        QTest::newRow("the tunnel's first, the uplink's after")
            << QByteArray("nameserver 10.64.0.53\nnameserver 192.168.1.1\n") << one << true;
        // Addresses are compared by value, so fd00:0:0::53 matches fd00::53. The file also lists
        // the two servers in the opposite order, which must not matter.
        QTest::newRow("written otherwise, same address")
            << QByteArray("  nameserver   fd00:0:0::53  \nnameserver 10.64.0.53\n")
            << QStringList{QStringLiteral("10.64.0.53"), QStringLiteral("fd00::53")} << true;
        // With two servers wanted, the first two entries must both be the tunnel's; here the
        // second is the uplink's.
        QTest::newRow("one of two") << QByteArray("nameserver 10.64.0.53\nnameserver 192.168.1.1\n")
                                    << QStringList{QStringLiteral("10.64.0.53"), QStringLiteral("10.64.0.54")} << false;
        // The C library's resolver uses at most three nameserver entries, so the absent fourth
        // server does not count as a failure.
        QTest::newRow("only three are read")
            << QByteArray("nameserver 10.64.0.1\nnameserver 10.64.0.2\nnameserver 10.64.0.3\n")
            << QStringList{QStringLiteral("10.64.0.1"), QStringLiteral("10.64.0.2"), QStringLiteral("10.64.0.3"),
                           QStringLiteral("10.64.0.4")}
            << true;
        // Both "#" and ";" start a comment line in resolv.conf.
        QTest::newRow("commented out") << QByteArray("# nameserver 10.64.0.53\n;nameserver 10.64.0.53\n") << one
                                       << false;
        QTest::newRow("empty") << QByteArray() << one << false;
    }

    void readsWhatIsInUse()
    {
        QFETCH(QByteArray, resolvConf);
        QFETCH(QStringList, servers);
        QFETCH(bool, inUse);
        // Needs neither the bus nor a real file: the text is parsed into nameservers, which are
        // then compared with the wanted servers.
        QCOMPARE(serversInUse(resolvConfNameservers(resolvConf), servers), inUse);
    }
};

QTEST_GUILESS_MAIN(TunnelDnsTest)
#include "tunnel_dns_test.moc"
