// The helper's firewall against the kernel, in a network namespace of this test's own (the
// process leaves the machine's namespace before anything is set up): the table the kernel
// lists back is the one built, a refused batch leaves the table as it was, and the rules do
// what they say to local sockets (an uplink and a "tunnel" made of dummy interfaces; nothing
// leaves the namespace). Needs root: fails, never skips, without it.

#include "firewall_linux.h"
#include "firewall_rules.h"
#include "tunnel_config.h"

#include <QProcess>
#include <QtTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

using namespace vant::tunneld;

namespace {

QString setupFailure;

const QString privateKey = QStringLiteral("yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=");
const QString publicKey = QStringLiteral("xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=");

FirewallPlan plan(const QString& interfaceLines, const QString& peerLines)
{
    return firewallPlan(QStringLiteral("zavo0"),
                        parseTunnelConfig(QStringLiteral("[Interface]\nPrivateKey = %1\n%2\n[Peer]\nPublicKey = %3\n%4\n")
                                              .arg(privateKey, interfaceLines, publicKey, peerLines)));
}

FirewallPlan fullPlan()
{
    return plan(QStringLiteral("Address = 10.77.0.2/24\nDNS = 10.77.0.1"),
                QStringLiteral("AllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = 192.0.2.7:51820"));
}

FirewallPlan splitPlan()
{
    return plan(QStringLiteral("Address = 10.77.0.2/24"),
                QStringLiteral("AllowedIPs = 10.77.0.0/24, 10.9.0.0/16, 10.9.8.0/24\nEndpoint = 192.0.2.7:51820"));
}

// A split tunnel of `count` ranges of both families, none next to another (the kernel would
// list neighbours merged into one interval).
FirewallPlan largeSplitPlan(int count)
{
    QStringList ranges;
    for (int k = 0; k < count; ++k)
        ranges.append(k % 2 ? QStringLiteral("fd00:77:%1::/64").arg(k, 0, 16)
                            : QStringLiteral("198.%1.%2.%3/32").arg(18 + (k >> 15)).arg(k >> 7 & 255).arg((k & 127) * 2));
    return plan(QStringLiteral("Address = 10.77.0.2/24"),
                QStringLiteral("AllowedIPs = %1\nEndpoint = 192.0.2.7:51820").arg(ranges.join(QStringLiteral(", "))));
}

bool ip(const QStringList& arguments)
{
    QProcess process;
    process.start(QStringLiteral("ip"), arguments);
    return process.waitForFinished(5000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Sends one UDP datagram from a fresh socket (with `mark` when given): 0, or the errno the
// kernel answered with.
int sendUdp(const char* address, int port, quint32 mark = 0)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    if (mark && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(quint16(port));
    ::inet_pton(AF_INET, address, &to.sin_addr);
    const char byte = 'x';
    const int result = int(::sendto(fd, &byte, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
    const int error = result < 0 ? errno : 0;
    ::close(fd);
    return error;
}

}  // namespace

class FirewallKernelTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        if (!setupFailure.isEmpty())
            QFAIL(qPrintable(setupFailure));
        // An uplink with a default route and a stand-in for the tunnel: veth pairs whose other
        // ends stay here, so a send that the rules let through succeeds and goes nowhere.
        QVERIFY(ip({"link", "set", "lo", "up"}));
        QVERIFY(ip({"link", "add", "up0", "type", "veth", "peer", "name", "up0p"}));
        QVERIFY(ip({"link", "set", "up0p", "up"}));
        QVERIFY(ip({"addr", "add", "192.0.2.1/24", "dev", "up0"}));
        QVERIFY(ip({"link", "set", "up0", "up"}));
        QVERIFY(ip({"route", "add", "default", "dev", "up0"}));
        QVERIFY(ip({"link", "add", "zavo0", "type", "veth", "peer", "name", "zavo0p"}));
        QVERIFY(ip({"link", "set", "zavo0p", "up"}));
        QVERIFY(ip({"addr", "add", "10.77.0.2/24", "dev", "zavo0"}));
        QVERIFY(ip({"link", "set", "zavo0", "up"}));
    }

    void listedAsBuilt_data()
    {
        QTest::addColumn<bool>("full");
        QTest::addColumn<int>("ranges");  // 0: the small plans
        QTest::newRow("full tunnel") << true << 0;
        QTest::newRow("split tunnel") << false << 0;
        QTest::newRow("split tunnel of 10,000 ranges") << false << 10000;
    }
    void listedAsBuilt()
    {
        QFETCH(bool, full);
        QFETCH(int, ranges);
        NftablesFirewall firewall;
        const auto wanted = ranges ? largeSplitPlan(ranges) : full ? fullPlan() : splitPlan();
        QCOMPARE(firewall.replace(wanted), std::nullopt);
        QCOMPARE(firewall.listed().value_or(QString()), renderFirewallTable(wanted));
        QVERIFY(firewall.present());
        QCOMPARE(firewall.remove(), std::nullopt);
        QVERIFY(!firewall.present());
        // Removing what is not there is no error.
        QCOMPARE(firewall.remove(), std::nullopt);
    }

    // A batch the kernel refuses changes nothing: never half a rule set.
    void refusedBatchKeepsTable()
    {
        NftablesFirewall firewall;
        QCOMPARE(firewall.replace(fullPlan()), std::nullopt);
        const auto failure = firewall.run(renderFirewallReplace(splitPlan())
                                          + QStringLiteral("add rule inet vant output oifname \"up0\" jump nowhere\n"));
        QVERIFY(failure.has_value());
        QCOMPARE(firewall.listed().value_or(QString()), renderFirewallTable(fullPlan()));
        QCOMPARE(firewall.remove(), std::nullopt);
    }

    void effect_data()
    {
        QTest::addColumn<bool>("full");
        QTest::addColumn<QString>("address");
        QTest::addColumn<int>("port");
        QTest::addColumn<quint32>("mark");
        QTest::addColumn<bool>("passes");

        QTest::newRow("full: uplink, ordinary") << true << "192.0.2.9" << 9 << 0u << false;
        QTest::newRow("full: endpoint without the mark") << true << "192.0.2.7" << 51820 << 0u << false;
        QTest::newRow("full: endpoint with the mark") << true << "192.0.2.7" << 51820 << tunnelFirewallMark << true;
        QTest::newRow("full: the mark to another port") << true << "192.0.2.7" << 53 << tunnelFirewallMark << false;
        QTest::newRow("full: through the tunnel") << true << "10.77.0.9" << 9 << 0u << true;
        QTest::newRow("full: the configuration's DNS") << true << "10.77.0.1" << 53 << 0u << true;
        QTest::newRow("full: other DNS through the tunnel") << true << "10.77.0.9" << 53 << 0u << false;
        QTest::newRow("full: DNS on the uplink") << true << "192.0.2.53" << 53 << 0u << false;
        QTest::newRow("full: loopback") << true << "127.0.0.1" << 9 << 0u << true;
        QTest::newRow("split: tunnelled range on the uplink") << false << "10.9.1.1" << 9 << 0u << false;
        QTest::newRow("split: tunnelled range through the tunnel") << false << "10.77.0.9" << 9 << 0u << true;
        QTest::newRow("split: other traffic") << false << "192.0.2.9" << 9 << 0u << true;
        QTest::newRow("split: endpoint") << false << "192.0.2.7" << 51820 << tunnelFirewallMark << true;
    }
    void effect()
    {
        QFETCH(bool, full);
        QFETCH(QString, address);
        QFETCH(int, port);
        QFETCH(quint32, mark);
        QFETCH(bool, passes);
        const auto target = address.toLatin1();
        // Without the table everything passes: the set-up itself is not what refuses.
        QCOMPARE(sendUdp(target.constData(), port, mark), 0);
        NftablesFirewall firewall;
        QCOMPARE(firewall.replace(full ? fullPlan() : splitPlan()), std::nullopt);
        const int error = sendUdp(target.constData(), port, mark);
        QCOMPARE(firewall.remove(), std::nullopt);
        if (passes)
            QCOMPARE(error, 0);
        else
            QVERIFY2(error == EPERM || error == ECONNREFUSED, qPrintable(QString::fromLocal8Bit(std::strerror(error))));
        QCOMPARE(sendUdp(target.constData(), port, mark), 0);
    }
};

int main(int argc, char** argv)
{
    // The machine's lock of tunnel runs (scripts/lib/net-lock), then a namespace of our own.
    if (qgetenv("VANT_NET_LOCKED") != "1") {
        const int lock = ::open("/tmp/vant-net.lock", O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        if (lock < 0 || ::flock(lock, LOCK_EX) != 0)
            setupFailure = QStringLiteral("cannot take /tmp/vant-net.lock");
    }
    if (setupFailure.isEmpty() && ::unshare(CLONE_NEWNET) != 0)
        setupFailure = QStringLiteral("needs root to make a network namespace: %1")
                           .arg(QString::fromLocal8Bit(std::strerror(errno)));
    QCoreApplication app(argc, argv);
    FirewallKernelTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "firewall_kernel_test.moc"
