// The vant-devserver executable: its command line, its TLS material and its start-up line.
#include "https_client.h"
#include "options.h"
#include "tls_material.h"

#include "support/await.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <QTest>

using namespace vant::devserver;
using vant::test::HttpAnswer;
using vant::test::HttpsClient;

namespace {

// The path comes from the build as a string literal, which QStringLiteral requires.
const QString devserver = QStringLiteral(VANT_DEVSERVER_PATH);

// Keeps only the bits that give access to anyone but the owner: mode 0640 yields ReadGroup, 0600
// yields no flags. An empty result therefore means private.
QFile::Permissions groupOrOther(const QString& path)
{
    return QFileInfo(path).permissions()
        & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther);
}

// Returns the exit code, or -1 if the program did not start, crashed or ran for more than a
// minute. It suits only calls that end by themselves, such as --init-only or refused options.
int runToEnd(const QStringList& args, QByteArray* errorOutput = nullptr)
{
    QProcess p;
    p.start(devserver, args);
    if (!p.waitForFinished(60000))
        return -1;
    // Not reached after a time-out, in which case the caller's buffer stays as it was.
    if (errorOutput)
        *errorOutput = p.readAllStandardError();
    // The exit code means something only after a normal exit, so a crash is mapped to -1.
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// Whether the server certificate verifies against the CA alone (and `check`, such as a host name).
bool opensslVerifies(const TlsPaths& tls, const QStringList& check)
{
    // Asks the openssl program, a judge independent of Qt's own checks. It must be found on the
    // PATH: if it is not, the result is false, just as for a certificate that fails.
    QProcess p;
    // The strict flag refuses malformed certificates, and the purpose demands one fit for a TLS
    // server. The extra checks go before the certificate file because options must precede it.
    p.start(QStringLiteral("openssl"), QStringList{QStringLiteral("verify"), QStringLiteral("-x509_strict"),
                                                   QStringLiteral("-purpose"), QStringLiteral("sslserver"),
                                                   QStringLiteral("-CAfile"), tls.caCertificate}
                                           + check + QStringList{tls.serverCertificate});
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

}  // namespace

// Tests at two levels: some run the real executable as a child process in a temporary data
// directory, others call parseOptions directly, which makes many option cases cheap.
class DevServerProcessTest : public QObject {
    Q_OBJECT

private slots:
    void initOnlyCreatesPrivateTlsMaterial()
    {
        QTemporaryDir tmp;
        // Neither directory exists yet, so the executable has to create both levels itself.
        const QString data = tmp.filePath(QStringLiteral("nested/data"));
        QCOMPARE(runToEnd({QStringLiteral("--init-only"), QStringLiteral("--data-dir"), data}), 0);

        const TlsPaths tls = TlsPaths::in(data);
        // Spells out the path once, because TlsPaths::in alone would follow any change of layout
        // without a failure.
        QCOMPARE(tls.caCertificate, data + QStringLiteral("/tls/ca.pem"));
        // The private keys and the database; the certificates are public and not checked for
        // access.
        for (const QString& key : {tls.caKey, tls.serverKey, data + QStringLiteral("/devserver.sqlite")}) {
            QVERIFY2(QFile::exists(key), qPrintable(key));
            QCOMPARE(groupOrOther(key), QFile::Permissions());
        }
        // The directories have to be closed as well, not only the files in them.
        QCOMPARE(groupOrOther(data), QFile::Permissions());
        QCOMPARE(groupOrOther(tls.dir), QFile::Permissions());

        const auto ca = QSslCertificate::fromPath(tls.caCertificate);
        const auto server = QSslCertificate::fromPath(tls.serverCertificate);
        // Exactly one certificate per file. It also guards first() below, which must not be called
        // on an empty list.
        QCOMPARE(ca.size(), 1);
        QCOMPARE(server.size(), 1);
        const auto names = server.first().subjectAlternativeNames();
        // Both names are needed, since clients reach the server by host name and by address.
        QVERIFY(names.values(QSsl::DnsEntry).contains(QStringLiteral("localhost")));
        QVERIFY(names.values(QSsl::IpAddressEntry).contains(QStringLiteral("127.0.0.1")));
        // Names and addresses are matched by separate options, so each needs its own run.
        QVERIFY(opensslVerifies(tls, {QStringLiteral("-verify_hostname"), QStringLiteral("localhost")}));
        QVERIFY(opensslVerifies(tls, {QStringLiteral("-verify_ip"), QStringLiteral("127.0.0.1")}));
        // The counter-check: a foreign name must fail, which shows that the two runs above did
        // look at the name. Coming after them, its failure cannot be put down to a missing openssl
        // program.
        QVERIFY(!opensslVerifies(tls, {QStringLiteral("-verify_hostname"), QStringLiteral("example.org")}));

        // A second start keeps the CA that clients were built with.
        QCOMPARE(runToEnd({QStringLiteral("--init-only"), QStringLiteral("--data-dir"), data}), 0);
        // Compared with the certificates read after the first run; a new CA would lock out clients
        // that carry the old one.
        QCOMPARE(QSslCertificate::fromPath(tls.caCertificate), ca);
        QCOMPARE(QSslCertificate::fromPath(tls.serverCertificate), server);

        // A lost server certificate is issued again by the same CA.
        QFile::remove(tls.serverCertificate);
        // Only the server certificate is gone; the CA and its key are still there to sign a new
        // one.
        QCOMPARE(runToEnd({QStringLiteral("--init-only"), QStringLiteral("--data-dir"), data}), 0);
        QCOMPARE(QSslCertificate::fromPath(tls.caCertificate), ca);
        const auto reissued = QSslCertificate::fromPath(tls.serverCertificate);
        QCOMPARE(reissued.size(), 1);
        // Verified against the unchanged CA file, so the new certificate must have been signed
        // with the kept CA key.
        QVERIFY(opensslVerifies(tls, {QStringLiteral("-verify_hostname"), QStringLiteral("localhost")}));
    }

    void servesVerifiedHttpsOnAnEphemeralPort()
    {
        QTemporaryDir tmp;
        QProcess server;
        // With port 0 the system picks the port, and the test learns it from the start-up line.
        server.start(devserver, {QStringLiteral("--data-dir"), tmp.path(), QStringLiteral("--port"), QStringLiteral("0"),
                                 QStringLiteral("--fast-password-hashing")});
        QByteArray out;
        // The closing line break matters: output cut off inside the number, such as "4543" of
        // 45431, must not match yet. The anchor demands that this is the first thing printed.
        static const QRegularExpression ready(QStringLiteral("^listening on https://127\\.0\\.0\\.1:(\\d+)\n"));
        QRegularExpressionMatch m;
        // Also stops when the process has ended, so a failed start is reported at once instead of
        // after 30 seconds.
        QVERIFY(vant::test::spinUntil([&] {
            // The line may come in several pieces, so the output is collected and matched as a
            // whole each time.
            out += server.readAllStandardOutput();
            m = ready.match(QString::fromLatin1(out));
            return m.hasMatch() || server.state() == QProcess::NotRunning;
        }, std::chrono::seconds(30)));
        QVERIFY2(m.hasMatch(), server.readAllStandardError().constData());
        const int port = m.captured(1).toInt();
        QVERIFY(port > 0);

        // Read only after the start-up line: the data directory was empty, and the server itself
        // creates the CA in it.
        const auto ca = QSslCertificate::fromPath(TlsPaths::in(tmp.path()).caCertificate);
        for (const QString& host : {QStringLiteral("127.0.0.1"), QStringLiteral("localhost")}) {
            HttpsClient client(QUrl(QStringLiteral("https://%1:%2").arg(host).arg(port)), ca);
            const HttpAnswer reg = client.post(QStringLiteral("/api/v1/auth/register"), {},
                                               QStringLiteral(R"({"login":"user-%1","password":"secret-pass"})").arg(host).toUtf8());
            QCOMPARE(reg.status, 201);
            const QString token = reg.json.value(QStringLiteral("access_token")).toString();
            // The token from the registration is used directly, without a login in between; a new
            // account has no subscription yet.
            QCOMPARE(client.get(QStringLiteral("/api/v1/subscription"), token).json.value(QStringLiteral("status")).toString(),
                     QStringLiteral("none"));
        }

        // Verification is real: without the CA the handshake fails.
        HttpsClient untrusting(QUrl(QStringLiteral("https://127.0.0.1:%1").arg(port)), {});
        const HttpAnswer refused = untrusting.get(QStringLiteral("/api/v1/subscription"));
        // Status 0 means that no HTTP answer came at all. The error below pins the cause to the
        // handshake, so a server that had merely gone away would not pass.
        QCOMPARE(refused.status, 0);
        QCOMPARE(refused.error, QNetworkReply::SslHandshakeFailedError);

        // Asks the process to end rather than killing it, so this also checks that it shuts down
        // within ten seconds when told to.
        server.terminate();
        QVERIFY(server.waitForFinished(10000));
        // Read after the exit so that messages from the shutdown are included. The password looked
        // for is the one sent in both registrations.
        const QByteArray log = server.readAllStandardError();
        QVERIFY(!log.contains("secret-pass"));
    }

    void rejectsBadOptions_data()
    {
        // Each row is a command line without the program name, which rejectsBadOptions puts in
        // front.
        QTest::addColumn<QStringList>("args");
        // Ports end at 65535.
        QTest::newRow("port too big") << QStringList{QStringLiteral("--port"), QStringLiteral("70000")};
        QTest::newRow("port not a number") << QStringList{QStringLiteral("--port"), QStringLiteral("https")};
        // The option takes an IP address; even a familiar host name is not resolved.
        QTest::newRow("listen not an address") << QStringList{QStringLiteral("--listen"), QStringLiteral("localhost")};
        QTest::newRow("pool /31") << QStringList{QStringLiteral("--pool"), QStringLiteral("10.0.0.0/31")};
        QTest::newRow("pool ipv6") << QStringList{QStringLiteral("--pool"), QStringLiteral("fd00::/64")};
        QTest::newRow("ttl zero") << QStringList{QStringLiteral("--token-ttl"), QStringLiteral("0")};
        QTest::newRow("endpoint without port") << QStringList{QStringLiteral("--wg-endpoint"), QStringLiteral("vpn.example.test")};
        // A WireGuard key is 32 bytes, which makes 44 characters in base64; this has four.
        QTest::newRow("short public key") << QStringList{QStringLiteral("--wg-public-key"), QStringLiteral("YWJj")};
        QTest::newRow("interface name with slash") << QStringList{QStringLiteral("--wg-interface"), QStringLiteral("../wg0")};
        // In a WireGuard configuration a line break would turn the rest into a setting of its own,
        // and wg-quick runs PostUp as a command.
        QTest::newRow("dns with newline") << QStringList{QStringLiteral("--wg-dns"), QStringLiteral("1.1.1.1\nPostUp = id")};
        // Here the text after the line break would open a new section.
        QTest::newRow("allowed ips with newline")
            << QStringList{QStringLiteral("--wg-allowed-ips"), QStringLiteral("0.0.0.0/0\n[Peer]")};
        QTest::newRow("price not an amount") << QStringList{QStringLiteral("--price"), QStringLiteral("free")};
        QTest::newRow("handshake time-out zero") << QStringList{QStringLiteral("--handshake-timeout"), QStringLiteral("0")};
        QTest::newRow("idle time-out not a number") << QStringList{QStringLiteral("--idle-timeout"), QStringLiteral("soon")};
        // One second beyond the limit, to pin the boundary itself.
        QTest::newRow("idle time-out over an hour") << QStringList{QStringLiteral("--idle-timeout"), QStringLiteral("3601")};
        QTest::newRow("no connections") << QStringList{QStringLiteral("--max-connections"), QStringLiteral("0")};
        QTest::newRow("unknown option") << QStringList{QStringLiteral("--verbose")};
        QTest::newRow("stray argument") << QStringList{QStringLiteral("serve")};
    }

    void rejectsBadOptions()
    {
        QFETCH(QStringList, args);
        QString error;
        // The first element stands for the program name, as in a real argument list. A refusal
        // must come with a message, since that is what the user gets to see.
        QVERIFY(!parseOptions(QStringList{QStringLiteral("vant-devserver")} + args, &error));
        QVERIFY(!error.isEmpty());
    }

    void badOptionsStopTheExecutable()
    {
        QTemporaryDir tmp;
        QByteArray err;
        // Code 2 marks a refused command line and cannot be mistaken for the -1 that runToEnd
        // gives for a crash or time-out.
        QCOMPARE(runToEnd({QStringLiteral("--data-dir"), tmp.path(), QStringLiteral("--port"), QStringLiteral("70000")}, &err), 2);
        QVERIFY(err.contains("--port"));
        // No TLS directory may appear: the options are checked before any key material is written.
        QVERIFY(!QFile::exists(tmp.filePath(QStringLiteral("tls"))));
    }

    void defaultsAndParsedValues()
    {
        QString error;
        const auto defaults = parseOptions({QStringLiteral("vant-devserver")}, &error);
        // Leaves the test if parsing failed, so the result is dereferenced below only when there
        // is one.
        QVERIFY2(defaults, qPrintable(error));
        QCOMPARE(defaults->listenAddress, QHostAddress(QHostAddress::LocalHost));
        QCOMPARE(defaults->port, quint16(8443));
        QVERIFY(defaults->testPayments);
        QVERIFY(!defaults->initOnly);
        QCOMPARE(defaults->pool.text(), QStringLiteral("10.77.0.0/24"));
        // Nothing was given for the allowed addresses, so they follow the pool; the second command
        // line shows the same with a pool of its own.
        QCOMPARE(defaults->wireGuard.allowedIps, QStringLiteral("10.77.0.0/24"));
        QVERIFY(defaults->wireGuard.interfaceName.isEmpty());
        QCOMPARE(defaults->handshakeTimeoutSeconds, 10);
        QCOMPARE(defaults->idleTimeoutSeconds, 30);
        QCOMPARE(defaults->maxConnections, 256);

        const auto set = parseOptions({QStringLiteral("vant-devserver"), QStringLiteral("--data-dir"), QStringLiteral("/tmp/x"),
                                       QStringLiteral("--no-test-payments"), QStringLiteral("--pool"), QStringLiteral("10.9.8.77/24"),
                                       QStringLiteral("--token-ttl"), QStringLiteral("60"), QStringLiteral("--wg-interface"),
                                       QStringLiteral("wg0"), QStringLiteral("--init-only"), QStringLiteral("--idle-timeout"),
                                       QStringLiteral("5"), QStringLiteral("--max-connections"), QStringLiteral("32")},
                                      &error);
        QVERIFY2(set, qPrintable(error));
        QCOMPARE(set->dataDir, QStringLiteral("/tmp/x"));
        QVERIFY(!set->testPayments);
        QCOMPARE(set->pool.text(), QStringLiteral("10.9.8.0/24"));  // host bits dropped
        // Follows the cleaned-up pool, not the text as typed.
        QCOMPARE(set->wireGuard.allowedIps, QStringLiteral("10.9.8.0/24"));
        QCOMPARE(set->tokenLifetimeSeconds, qint64(60));
        QCOMPARE(set->idleTimeoutSeconds, 5);
        QCOMPARE(set->maxConnections, 32);
        QCOMPARE(set->wireGuard.interfaceName, QStringLiteral("wg0"));
        QVERIFY(set->initOnly);

        // The configuration real users get: a full tunnel with the tunnel's own DNS server.
        const auto full = parseOptions({QStringLiteral("vant-devserver"), QStringLiteral("--wg-allowed-ips"),
                                        QStringLiteral("0.0.0.0/0, ::/0"), QStringLiteral("--wg-dns"), QStringLiteral("10.77.0.1")},
                                       &error);
        QVERIFY2(full, qPrintable(error));
        // The list is kept as written, including the space after the comma, and here no longer
        // follows the pool.
        QCOMPARE(full->wireGuard.allowedIps, QStringLiteral("0.0.0.0/0, ::/0"));
        QCOMPARE(full->wireGuard.dns, QStringLiteral("10.77.0.1"));
    }
};

// Supplies the QCoreApplication that QProcess and the network classes need, without requiring a
// display.
QTEST_GUILESS_MAIN(DevServerProcessTest)
#include "devserver_process_test.moc"
