// The development backend's endpoints over HTTPS, verified against the CA the server
// generates for itself, with a controllable clock.
#include "backend.h"
#include "crypto.h"
#include "http_server.h"
#include "https_client.h"
#include "store.h"
#include "tls_material.h"

#include "support/await.h"

#include <QFile>
#include <QJsonDocument>
#include <QHostAddress>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace vant::devserver;
using vant::test::HttpAnswer;
using vant::test::HttpsClient;

namespace {

// The instant at which each test's first server starts. The tests derive expected times from it by
// adding seconds or days, so no check depends on the real clock. It is in UTC, like the timestamps
// the API answers.
const QDateTime startTime = QDateTime(QDate(2030, 1, 15), QTime(10, 0), Qt::UTC);
// Ten characters but sixteen bytes in UTF-8, so it fits the limit of 6 to 128 characters and also
// takes non-ASCII text through JSON, hashing and login in the tests that use it.
const QString password = QStringLiteral("пароль-123");

QByteArray json(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Builds the body for both register and login. The values are escaped by the JSON writer, so a
// control character or an edge blank in a login still gives valid JSON and reaches the field
// checks instead of failing as a parse error.
QByteArray credentials(const QString& login, const QString& pw)
{
    return json({{QStringLiteral("login"), login}, {QStringLiteral("password"), pw}});
}

// Baseline for the tests. The minimal hash cost keeps the many registrations and logins quick, and
// the one-hour token lifetime is the figure that the expiry checks count on. Fields not set here
// keep their defaults.
BackendSettings fastSettings()
{
    BackendSettings s;
    s.hashCost = HashCost::Minimal;
    s.tokenLifetimeSeconds = 3600;
    return s;
}

// Tokens that outlive the subscription periods a test walks through.
BackendSettings longTokenSettings()
{
    BackendSettings s = fastSettings();
    // 120 days is 10,368,000 seconds. The furthest a test moves the clock is 61 days, so a token
    // issued at the start still authenticates there and the answer is about the subscription, not
    // the session.
    s.tokenLifetimeSeconds = 120LL * 24 * 3600;
    return s;
}

// A value that is missing, null or not a string becomes an empty string and then an invalid
// QDateTime, which differs from any valid expected time, so the comparison fails instead of
// passing by accident.
QDateTime parseIso(const QJsonValue& v)
{
    return QDateTime::fromString(v.toString(), Qt::ISODate);
}

// A fake `wg`: records each call in a log, prints a fixed public key for `show`, and fails
// `set` while a marker file exists.
struct FakeWg {
    // Must stay the first member: the paths below are initialised from it in declaration order.
    // The script, log and marker disappear with the directory when the struct is destroyed.
    QTemporaryDir dir;
    QString tool = dir.filePath(QStringLiteral("wg"));
    QString log = dir.filePath(QStringLiteral("calls.log"));
    QString failMarker = dir.filePath(QStringLiteral("fail-set"));
    // 32 equal bytes in Base64 give 44 characters, the form of a WireGuard public key, so the
    // backend can take it for the interface's own key and a test can recognise it in a client
    // configuration.
    QString publicKey = QString::fromLatin1(QByteArray(32, '\x07').toBase64());

    FakeWg()
    {
        QFile f(tool);
        f.open(QIODevice::WriteOnly);
        // The multi-argument arg() fills the three placeholders in one pass, so a percent sign
        // inside a path is not taken for another placeholder. The script logs its arguments before
        // it decides the outcome, so failed calls are logged too. `show` exits before the marker
        // is looked at and keeps working while `set` fails.
        f.write(QStringLiteral("#!/bin/sh\n"
                               "echo \"$*\" >> '%1'\n"
                               "if [ \"$1\" = show ]; then echo '%2'; exit 0; fi\n"
                               "if [ \"$1\" = set ] && [ -e '%3' ]; then echo 'no such device' >&2; exit 1; fi\n"
                               "exit 0\n")
                    .arg(log, publicKey, failMarker)
                    .toUtf8());
        // Closing flushes the script and gives up the write handle before the backend runs it;
        // Linux refuses to execute a file that is still open for writing.
        f.close();
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // Naming an interface and a tool is what makes the backend work through the script. Tests that
    // use fastSettings alone set neither of them here.
    BackendSettings settings() const
    {
        BackendSettings s = fastSettings();
        s.wireGuard.interfaceName = QStringLiteral("wgtest0");
        s.wireGuard.tool = tool;
        return s;
    }
    // Returns one entry per invocation, oldest first, since the script appends a line each time. A
    // missing log means the tool has not run yet and gives an empty list. Skipping empty parts
    // drops the one after the final newline.
    QStringList calls() const
    {
        QFile f(log);
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(f.readAll()).split(u'\n', Qt::SkipEmptyParts);
    }
    // The script tests for the marker on each call, so the switch takes effect at once, even for a
    // server that is already running.
    void failSets(bool fail)
    {
        if (fail) {
            QFile f(failMarker);
            // Opening for writing creates the empty file; its existence is the whole signal, and
            // the destructor closes it.
            f.open(QIODevice::WriteOnly);
        } else {
            QFile::remove(failMarker);
        }
    }
};

}  // namespace

// Each test gets an empty database directory and a running server from init(), talks to it through
// the client, and checks the answers and often the rows in the store directly. A test that needs
// other settings, or wants to see a restart, calls startServer() again, which replaces the server
// but keeps the directory and the clock. The TLS material is made once and shared by the tests.
class DevServerApiTest : public QObject {
    Q_OBJECT

    QTemporaryDir _tlsDir;
    // Filled in initTestCase(). The CA certificate path in it is what the clients trust; the
    // server certificate and key go into _serverTls.
    TlsPaths _tls;
    QSslConfiguration _serverTls;

    // One running server on its own database.
    struct Server {
        // The backend's clock. Tests assign to it to move time, and the backend sees the new value
        // at its next reading. It is declared before the backend and so outlives it during
        // destruction.
        QDateTime now = startTime;
        QString dataDir;
        // The order of these four members matters. Each later one is built on or talks to an
        // earlier one, and members are destroyed in reverse, so the client goes first, then the
        // listener, the backend and finally the store with its database.
        std::unique_ptr<Store> store;
        std::unique_ptr<Backend> backend;
        std::unique_ptr<HttpServer> http;
        std::unique_ptr<HttpsClient> client;
        // Chosen by the system at each start; kept for the test that opens its own socket instead
        // of using the client.
        quint16 port = 0;
    };
    // Lives outside Server so that the database outlasts a restart within one test.
    QTemporaryDir _dataDir;
    std::unique_ptr<Server> _s;

    // Starts a server, or replaces the running one on the same database. Objects that belong to
    // the old server, such as its store and client, are gone afterwards, while accounts, tokens
    // and peers are read back from the file.
    void startServer(BackendSettings settings = fastSettings())
    {
        // The clock is carried over before the old server is destroyed. Without this a restart
        // late in a test would jump back to startTime and change which tokens and subscriptions
        // count as valid.
        const QDateTime now = _s ? _s->now : startTime;
        // The old server has to release the database file before the new store opens it. Assigning
        // the new object directly would leave both alive for a moment.
        _s.reset();
        _s = std::make_unique<Server>();
        _s->now = now;
        _s->store = std::make_unique<Store>(_dataDir.filePath(QStringLiteral("devserver.sqlite")));
        // The clock callback holds a plain pointer to the Server. It stays valid because the
        // object lives on the heap at a fixed address and owns the backend that calls it.
        Server* s = _s.get();
        _s->backend = std::make_unique<Backend>(*_s->store, std::move(settings), [s] { return s->now; });
        _s->backend->start();
        _s->http = std::make_unique<HttpServer>(*_s->backend, _serverTls);
        // Port 0 lets the system pick a free port, so parallel runs do not collide. A result of 0
        // means that listening failed.
        const quint16 port = _s->http->listenTls(QHostAddress::LocalHost, 0);
        QVERIFY(port != 0);
        _s->port = port;
        // The URL uses the name localhost, not an IP address, because the certificate check
        // compares the host name, and the client is given only the generated CA to verify with.
        _s->client = std::make_unique<HttpsClient>(QUrl(QStringLiteral("https://localhost:%1").arg(port)),
                                                   QSslCertificate::fromPath(_tls.caCertificate));
    }

    HttpsClient& client() { return *_s->client; }

    // Returns the access token, or an empty string if registration failed. The warning shows the
    // raw answer, since otherwise the failure would surface later as a puzzling 401.
    QString registerAccount(const QString& login)
    {
        const HttpAnswer a = client().post(QStringLiteral("/api/v1/auth/register"), {}, credentials(login, password));
        if (a.status != 201)
            qWarning() << "register failed" << a.status << a.raw;
        return a.json.value(QStringLiteral("access_token")).toString();
    }

    // A new account that paid for one period in test mode.
    QString subscribedAccount(const QString& login)
    {
        const QString token = registerAccount(login);
        const HttpAnswer pay = client().post(QStringLiteral("/api/v1/payment/create"), token);
        if (pay.status != 200)
            qWarning() << "payment failed" << pay.status << pay.raw;
        return token;
    }

    // Returns just the body and does not look at the status. An error answer lacks the
    // subscription fields, so comparisons with expected values fail.
    QJsonObject subscription(const QString& token)
    {
        return client().get(QStringLiteral("/api/v1/subscription"), token).json;
    }

    // Reads the id from the store, not through the API. The account must exist, as the lookup
    // result is dereferenced without a check.
    qint64 accountId(const QString& login) { return _s->store->accountByLogin(login)->id; }

private slots:
    // Runs once before the first test. The certificate and key stay the same across server starts,
    // so a restarted server is still accepted under the same CA.
    void initTestCase()
    {
        QVERIFY(_tlsDir.isValid());
        _tls = ensureTlsMaterial(_tlsDir.path());
        _serverTls = HttpServer::loadTls(_tls.serverCertificate, _tls.serverKey);
    }

    void init()
    {
        // Deleting the directory is possible here because cleanup() has already destroyed the
        // server and closed its database.
        _dataDir.remove();
        _dataDir = QTemporaryDir();  // a fresh database for every test
        QVERIFY(_dataDir.isValid());
        startServer();
    }

    // Qt Test runs this after failed tests as well. Leaving _s empty also makes the next
    // startServer() begin at startTime instead of inheriting a clock that the last test moved.
    void cleanup() { _s.reset(); }

    void registerAndLoginAnswerAuthResponses()
    {
        const HttpAnswer reg = client().post(QStringLiteral("/api/v1/auth/register"), {},
                                             credentials(QStringLiteral("alice"), password));
        QCOMPARE(reg.status, 201);
        QVERIFY(reg.contentType.startsWith("application/json"));
        const QJsonObject user = reg.json.value(QStringLiteral("user")).toObject();
        QVERIFY(user.value(QStringLiteral("id")).isString());
        QVERIFY(!user.value(QStringLiteral("id")).toString().isEmpty());
        QCOMPARE(user.value(QStringLiteral("login")).toString(), QStringLiteral("alice"));
        // Registered at 10:00 with a lifetime of 3600 seconds, so the token expires at 11:00 UTC.
        QCOMPARE(parseIso(reg.json.value(QStringLiteral("expires_at"))), startTime.addSecs(3600));
        // The suffix is checked separately because a timestamp without a zone would be read as
        // local time, and on a machine set to UTC the comparison above could not tell the
        // difference.
        QVERIFY(reg.json.value(QStringLiteral("expires_at")).toString().endsWith(u'Z'));
        const QString first = reg.json.value(QStringLiteral("access_token")).toString();
        QVERIFY(first.size() >= 32);

        const HttpAnswer login = client().post(QStringLiteral("/api/v1/auth/login"), {},
                                               credentials(QStringLiteral("alice"), password));
        QCOMPARE(login.status, 200);
        // The whole user object is compared, so login has to give the same id and the same
        // spelling of the login as registration, with no extra fields.
        QCOMPARE(login.json.value(QStringLiteral("user")).toObject(), user);
        const QString second = login.json.value(QStringLiteral("access_token")).toString();
        QVERIFY(!second.isEmpty());
        // Login issues a new token each time and does not hand back the existing one.
        QVERIFY(second != first);
        // Both tokens are valid at once (two devices).
        QCOMPARE(client().get(QStringLiteral("/api/v1/subscription"), first).status, 200);
        QCOMPARE(client().get(QStringLiteral("/api/v1/subscription"), second).status, 200);
    }

    // The rows separate two kinds of 400. A body that does not parse to a JSON object gets the
    // general message, while an object with a missing or non-string field is told to supply login
    // and password. The remaining rows spoil one field and keep the other valid, so the message
    // can be tied to a single rule.
    void registerRejectsBadInput_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        const QString fields = QStringLiteral("Укажите логин и пароль");
        const QString bad = QStringLiteral("Некорректный запрос");
        const QString loginLength = QStringLiteral("Логин должен содержать от 3 до 64 символов");
        const QString passwordLength = QStringLiteral("Пароль должен содержать от 6 до 128 символов");
        QTest::newRow("no body") << QByteArray() << 400 << bad;
        QTest::newRow("not json") << QByteArray("login=bob&password=secret1") << 400 << bad;
        QTest::newRow("truncated json") << QByteArray(R"({"login":"bob","password":)") << 400 << bad;
        // Valid JSON, but not an object, so it is treated like unreadable input.
        QTest::newRow("array") << QByteArray(R"(["bob","secret1"])") << 400 << bad;
        QTest::newRow("missing password") << QByteArray(R"({"login":"bob"})") << 400 << fields;
        QTest::newRow("number login") << QByteArray(R"({"login":123,"password":"secret1"})") << 400 << fields;
        QTest::newRow("null password") << QByteArray(R"({"login":"bob","password":null})") << 400 << fields;
        // Two characters, one below the minimum; the next row has 65, one above the maximum.
        QTest::newRow("login too short") << credentials(QStringLiteral("bo"), password) << 400 << loginLength;
        QTest::newRow("login too long") << credentials(QString(65, u'b'), password) << 400 << loginLength;
        QTest::newRow("login with edge blank")
            << credentials(QStringLiteral(" bob"), password) << 400
            << QStringLiteral("Логин не должен начинаться или заканчиваться пробелом");
        // The control character travels as a JSON escape, so the body parses and it is the login
        // check that refuses it.
        QTest::newRow("login with control")
            << credentials(QStringLiteral("bo\u0001b"), password) << 400 << QStringLiteral("Логин содержит недопустимые символы");
        // Five characters, one below the minimum; the next row has 129, one above the maximum.
        QTest::newRow("password too short") << credentials(QStringLiteral("bob"), QStringLiteral("12345")) << 400 << passwordLength;
        QTest::newRow("password too long") << credentials(QStringLiteral("bob"), QString(129, u'x')) << 400 << passwordLength;
    }

    void registerRejectsBadInput()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(QString, error);
        const HttpAnswer a = client().post(QStringLiteral("/api/v1/auth/register"), {}, body);
        QCOMPARE(a.status, status);
        QVERIFY(a.isJsonObject);
        QCOMPARE(a.errorText(), error);
        QVERIFY(!a.json.contains(QStringLiteral("access_token")));
        // Nothing was created: the logins of the table are all still free.
        for (const QString& login : {QStringLiteral("bob"), QStringLiteral("bo"), QStringLiteral(" bob")})
            QVERIFY(!_s->store->accountByLogin(login));
    }

    void lengthLimitsCountCharactersNotBytes()
    {
        // Three Cyrillic letters are a valid login though they are six bytes; 64 are the most.
        QCOMPARE(client().post(QStringLiteral("/api/v1/auth/register"), {}, credentials(QStringLiteral("Ёжик"), password)).status, 201);
        // 64 letters are 128 bytes in UTF-8, so a limit counted in bytes would refuse this login.
        QCOMPARE(client().post(QStringLiteral("/api/v1/auth/register"), {}, credentials(QString(64, u'ж'), password)).status, 201);
        // Three letters are the shortest login allowed, and the password of 128 letters is 256
        // bytes, twice what a byte limit would let through.
        QCOMPARE(client().post(QStringLiteral("/api/v1/auth/register"), {}, credentials(QStringLiteral("кот"), QString(128, u'ж'))).status, 201);
    }

    void registerRejectsTakenLogin_data()
    {
        QTest::addColumn<QString>("second");
        QTest::newRow("same") << QStringLiteral("carol");
        QTest::newRow("other case") << QStringLiteral("CaRoL");
    }

    // The second attempt uses a different password so that the two logins afterwards can tell
    // whether the refused registration overwrote the stored hash.
    void registerRejectsTakenLogin()
    {
        QFETCH(QString, second);
        QVERIFY(!registerAccount(QStringLiteral("carol")).isEmpty());
        const HttpAnswer a = client().post(QStringLiteral("/api/v1/auth/register"), {},
                                           credentials(second, QStringLiteral("another-password")));
        QCOMPARE(a.status, 409);
        QCOMPARE(a.errorText(), QStringLiteral("Логин уже занят"));
        // The first account's password still holds; the second one never did.
        QCOMPARE(client().post(QStringLiteral("/api/v1/auth/login"), {}, credentials(QStringLiteral("carol"), password)).status, 200);
        QCOMPARE(client().post(QStringLiteral("/api/v1/auth/login"), {},
                               credentials(QStringLiteral("carol"), QStringLiteral("another-password"))).status, 401);
    }

    void loginRejectsWrongCredentials_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        const QString wrong = QStringLiteral("Неверный логин или пароль");
        QTest::newRow("wrong password") << credentials(QStringLiteral("dave"), QStringLiteral("not-the-password")) << 401 << wrong;
        // Logins are compared without regard to case, but passwords are not.
        QTest::newRow("password with other case") << credentials(QStringLiteral("dave"), password.toUpper()) << 401 << wrong;
        // Same status and same text as a wrong password, so the answer does not reveal whether the
        // login exists.
        QTest::newRow("unknown login") << credentials(QStringLiteral("nobody"), password) << 401 << wrong;
        // The null QString is sent as an empty JSON string. Login does not apply the length rule
        // of registration, so this is a wrong password with 401, not a malformed request with 400.
        QTest::newRow("empty password") << credentials(QStringLiteral("dave"), QString()) << 401 << wrong;
        QTest::newRow("wrong types") << QByteArray(R"({"login":["dave"],"password":true})") << 400
                                     << QStringLiteral("Укажите логин и пароль");
        QTest::newRow("not json") << QByteArray("{login: dave}") << 400 << QStringLiteral("Некорректный запрос");
    }

    void loginRejectsWrongCredentials()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(QString, error);
        QVERIFY(!registerAccount(QStringLiteral("dave")).isEmpty());
        const HttpAnswer a = client().post(QStringLiteral("/api/v1/auth/login"), {}, body);
        QCOMPARE(a.status, status);
        QCOMPARE(a.errorText(), error);
        QVERIFY(!a.json.contains(QStringLiteral("access_token")));
    }

    // The lookup ignores case, but the answer carries the login as it was registered: "erin" signs
    // in and gets "Erin" back.
    void loginIgnoresLoginCase()
    {
        QVERIFY(!registerAccount(QStringLiteral("Erin")).isEmpty());
        const HttpAnswer a = client().post(QStringLiteral("/api/v1/auth/login"), {}, credentials(QStringLiteral("erin"), password));
        QCOMPARE(a.status, 200);
        QCOMPARE(a.json.value(QStringLiteral("user")).toObject().value(QStringLiteral("login")).toString(), QStringLiteral("Erin"));
    }

    // Seven endpoints with four headers each give 28 rows. A header without a usable bearer token
    // counts as not signed in, whereas a well-formed but unknown token gets the session-expired
    // text.
    void protectedEndpointsNeedValidToken_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("authorization");
        QTest::addColumn<QString>("error");
        const struct {
            const char* method;
            const char* path;
        } endpoints[] = {{"GET", "/subscription"}, {"POST", "/payment/create"}, {"POST", "/subscription/cancel-autorenew"},
                         {"POST", "/vpn/connect"}, {"POST", "/vpn/disconnect"}, {"GET", "/vpn/config"},
                         {"POST", "/vpn/provision"}};
        const QString missing = QStringLiteral("Требуется вход в аккаунт");
        const QString expired = QStringLiteral("Сессия истекла, войдите снова");
        for (const auto& e : endpoints) {
            const QString path = QStringLiteral("/api/v1") + QLatin1String(e.path);
            QTest::addRow("%s no header", e.path) << QByteArray(e.method) << path << QByteArray() << missing;
            QTest::addRow("%s basic scheme", e.path) << QByteArray(e.method) << path << QByteArray("Basic YWxpY2U6eA==") << missing;
            QTest::addRow("%s empty bearer", e.path) << QByteArray(e.method) << path << QByteArray("Bearer ") << missing;
            // The server deletes expired tokens, so it cannot tell an old one from one it never
            // issued. Both get the same answer.
            QTest::addRow("%s unknown token", e.path) << QByteArray(e.method) << path
                                                      << QByteArray("Bearer AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA") << expired;
        }
    }

    void protectedEndpointsNeedValidToken()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(QByteArray, authorization);
        QFETCH(QString, error);
        // The last argument is the complete Authorization value, which lets a row send another
        // scheme or an empty token. The usual token argument stays empty.
        const HttpAnswer a = client().call(method, path, {}, {}, authorization);
        QCOMPARE(a.status, 401);
        QCOMPARE(a.errorText(), error);
    }

    void tokensExpire()
    {
        const QString token = registerAccount(QStringLiteral("frank"));
        // The last second of the lifetime still works. One second later, at exactly expires_at,
        // the token is refused, so the end is exclusive.
        _s->now = startTime.addSecs(3599);
        QCOMPARE(client().get(QStringLiteral("/api/v1/subscription"), token).status, 200);
        _s->now = startTime.addSecs(3600);
        const HttpAnswer a = client().get(QStringLiteral("/api/v1/subscription"), token);
        QCOMPARE(a.status, 401);
        QCOMPARE(a.errorText(), QStringLiteral("Сессия истекла, войдите снова"));
        // Turning the clock back does not revive it: expired tokens are gone.
        _s->now = startTime;
        QCOMPARE(client().get(QStringLiteral("/api/v1/subscription"), token).status, 401);
        // The bearer scheme is read without regard to case.
        const QString fresh = client().post(QStringLiteral("/api/v1/auth/login"), {}, credentials(QStringLiteral("frank"), password))
                                  .json.value(QStringLiteral("access_token")).toString();
        // The header is written by hand because the scheme has to be in lower case here.
        QCOMPARE(client().call("GET", QStringLiteral("/api/v1/subscription"), {}, {}, "bearer " + fresh.toLatin1()).status, 200);
    }

    void newAccountHasNoSubscription()
    {
        const QJsonObject s = subscription(registerAccount(QStringLiteral("grace")));
        QCOMPARE(s.value(QStringLiteral("active")), QJsonValue(false));
        QCOMPARE(s.value(QStringLiteral("auto_renew")), QJsonValue(false));
        QCOMPARE(s.value(QStringLiteral("status")), QJsonValue(QStringLiteral("none")));
        QCOMPARE(s.value(QStringLiteral("has_vpn")), QJsonValue(false));
        // isNull() is false for a key that is absent, so these three checks require the fields to
        // be present with an explicit null.
        QVERIFY(s.value(QStringLiteral("ends_at")).isNull());
        QVERIFY(s.value(QStringLiteral("starts_at")).isNull());
        QVERIFY(s.value(QStringLiteral("plan")).isNull());
        // The amount is a string, not a number, and the price is given even to an account without
        // a subscription. Comparing the whole object also rules out extra keys.
        QCOMPARE(s.value(QStringLiteral("price")).toObject(),
                 (QJsonObject{{QStringLiteral("amount"), QStringLiteral("0")}, {QStringLiteral("currency"), QStringLiteral("RUB")},
                              {QStringLiteral("plan"), QStringLiteral("monthly")}}));
    }

    void testPaymentActivatesAndExtends()
    {
        // Replaces the server from init(). With its one-hour tokens the request at day 10 would
        // already be answered 401.
        startServer(longTokenSettings());
        const QString token = registerAccount(QStringLiteral("heidi"));
        const HttpAnswer pay = client().post(QStringLiteral("/api/v1/payment/create"), token);
        QCOMPARE(pay.status, 200);
        QCOMPARE(pay.json.value(QStringLiteral("status")).toString(), QStringLiteral("succeeded"));
        const QString paymentId = pay.json.value(QStringLiteral("payment_id")).toString();
        QVERIFY(!paymentId.isEmpty());

        QJsonObject s = subscription(token);
        QCOMPARE(s.value(QStringLiteral("active")), QJsonValue(true));
        QCOMPARE(s.value(QStringLiteral("auto_renew")), QJsonValue(true));
        QCOMPARE(s.value(QStringLiteral("status")).toString(), QStringLiteral("active"));
        QCOMPARE(s.value(QStringLiteral("plan")).toString(), QStringLiteral("monthly"));
        QCOMPARE(parseIso(s.value(QStringLiteral("starts_at"))), startTime);
        QCOMPARE(parseIso(s.value(QStringLiteral("ends_at"))), startTime.addDays(30));

        // A payment during the period extends it from its end, not from now.
        _s->now = startTime.addDays(10);
        // Paid on day 10 of a period ending on day 30, so the new end is day 60. Counting from the
        // payment would give day 40 and lose the twenty days already paid for.
        const HttpAnswer again = client().post(QStringLiteral("/api/v1/payment/create"), token);
        QCOMPARE(again.status, 200);
        QVERIFY(again.json.value(QStringLiteral("payment_id")).toString() != paymentId);
        s = subscription(token);
        QCOMPARE(parseIso(s.value(QStringLiteral("starts_at"))), startTime);
        QCOMPARE(parseIso(s.value(QStringLiteral("ends_at"))), startTime.addDays(60));

        // After the period ended, a payment starts a new one from now.
        _s->now = startTime.addDays(61);
        // One day past the end. Merely reading the subscription shows it as expired with renewal
        // off, although nobody cancelled it, and the old end date is still reported.
        s = subscription(token);
        QCOMPARE(s.value(QStringLiteral("active")), QJsonValue(false));
        QCOMPARE(s.value(QStringLiteral("status")).toString(), QStringLiteral("expired"));
        QCOMPARE(s.value(QStringLiteral("auto_renew")), QJsonValue(false));
        QCOMPARE(parseIso(s.value(QStringLiteral("ends_at"))), startTime.addDays(60));
        QCOMPARE(client().post(QStringLiteral("/api/v1/payment/create"), token).status, 200);
        s = subscription(token);
        // The new period runs from day 61 to day 91. The start moves this time, unlike with the
        // extension above, and the gap since day 60 is not charged.
        QCOMPARE(parseIso(s.value(QStringLiteral("starts_at"))), startTime.addDays(61));
        QCOMPARE(parseIso(s.value(QStringLiteral("ends_at"))), startTime.addDays(91));
        QCOMPARE(s.value(QStringLiteral("active")), QJsonValue(true));
    }

    // Cancelling concerns only the renewal flag: the paid days remain and access continues until
    // ends_at.
    void cancelAutoRenewKeepsThePeriod()
    {
        const QString token = registerAccount(QStringLiteral("ivan"));
        // Without a subscription it succeeds and creates none.
        QCOMPARE(client().post(QStringLiteral("/api/v1/subscription/cancel-autorenew"), token).status, 200);
        QCOMPARE(subscription(token).value(QStringLiteral("status")).toString(), QStringLiteral("none"));

        client().post(QStringLiteral("/api/v1/payment/create"), token);
        QCOMPARE(client().post(QStringLiteral("/api/v1/subscription/cancel-autorenew"), token).status, 200);
        const QJsonObject s = subscription(token);
        QCOMPARE(s.value(QStringLiteral("auto_renew")), QJsonValue(false));
        QCOMPARE(s.value(QStringLiteral("active")), QJsonValue(true));
        QCOMPARE(parseIso(s.value(QStringLiteral("ends_at"))), startTime.addDays(30));
        // A new payment turns renewal on again.
        client().post(QStringLiteral("/api/v1/payment/create"), token);
        QCOMPARE(subscription(token).value(QStringLiteral("auto_renew")), QJsonValue(true));
    }

    // Without test mode nothing confirms the payment, so the request succeeds with 200 but stays
    // pending and must not open a period. The configured price shows up in the subscription answer
    // as the same string.
    void paymentsOutsideTestModeStayPending()
    {
        BackendSettings s = fastSettings();
        s.testPayments = false;
        s.price = QStringLiteral("299");
        startServer(s);
        const QString token = registerAccount(QStringLiteral("judy"));
        QCOMPARE(subscription(token).value(QStringLiteral("price")).toObject().value(QStringLiteral("amount")).toString(),
                 QStringLiteral("299"));
        const HttpAnswer pay = client().post(QStringLiteral("/api/v1/payment/create"), token);
        QCOMPARE(pay.status, 200);
        QCOMPARE(pay.json.value(QStringLiteral("status")).toString(), QStringLiteral("pending"));
        QCOMPARE(subscription(token).value(QStringLiteral("active")), QJsonValue(false));
    }

    // Two situations for three endpoints give six rows. Disconnect is left out because it is
    // allowed without a subscription, which vpnSessionsAreRecorded checks.
    void vpnNeedsActiveSubscription_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("expired");
        for (const bool expired : {false, true}) {
            const char* when = expired ? "after the period" : "never paid";
            QTest::addRow("connect, %s", when) << QByteArray("POST") << QStringLiteral("/api/v1/vpn/connect") << expired;
            QTest::addRow("config, %s", when) << QByteArray("GET") << QStringLiteral("/api/v1/vpn/config") << expired;
            QTest::addRow("provision, %s", when) << QByteArray("POST") << QStringLiteral("/api/v1/vpn/provision") << expired;
        }
    }

    void vpnNeedsActiveSubscription()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(bool, expired);
        startServer(longTokenSettings());
        const QString token = registerAccount(QStringLiteral("mallory"));
        if (expired) {
            QCOMPARE(client().post(QStringLiteral("/api/v1/payment/create"), token).status, 200);
            // Exactly the end of the period, not a moment after it: at ends_at the subscription no
            // longer counts as active.
            _s->now = startTime.addDays(30);
        }
        const HttpAnswer a = client().call(method, path, {}, token);
        QCOMPARE(a.status, 402);
        QCOMPARE(a.errorText(), QStringLiteral("Нужна активная подписка"));
        const qint64 id = accountId(QStringLiteral("mallory"));
        // The refusal has to come before any write. A refused connect must not record a session,
        // and a refused provision must not take an address or store a peer.
        QVERIFY(_s->store->sessions(id).isEmpty());
        QVERIFY(!_s->store->peer(id));
    }

    void vpnSessionsAreRecorded()
    {
        const QString token = registerAccount(QStringLiteral("niaj"));
        const qint64 id = accountId(QStringLiteral("niaj"));
        // Disconnect works without a subscription and without an open session.
        QCOMPARE(client().post(QStringLiteral("/api/v1/vpn/disconnect"), token).status, 200);
        client().post(QStringLiteral("/api/v1/payment/create"), token);

        QCOMPARE(client().post(QStringLiteral("/api/v1/vpn/connect"), token).status, 200);
        _s->now = startTime.addSecs(60);
        // A second connect without a disconnect closes the first session.
        QCOMPARE(client().post(QStringLiteral("/api/v1/vpn/connect"), token).status, 200);
        _s->now = startTime.addSecs(120);
        QCOMPARE(client().post(QStringLiteral("/api/v1/vpn/disconnect"), token).status, 200);

        // Sessions come oldest first. The expected spans are 0 to 60 and 60 to 120 seconds after
        // the start, so the second connect ends the first session at the very moment it opens its
        // own.
        const auto sessions = _s->store->sessions(id);
        QCOMPARE(sessions.size(), 2);
        QCOMPARE(sessions[0].startedAt, startTime.toSecsSinceEpoch());
        QCOMPARE(sessions[0].endedAt, std::optional<qint64>(startTime.toSecsSinceEpoch() + 60));
        QCOMPARE(sessions[1].startedAt, startTime.toSecsSinceEpoch() + 60);
        QCOMPARE(sessions[1].endedAt, std::optional<qint64>(startTime.toSecsSinceEpoch() + 120));
    }

    // Follows a paid account from no peer to a usable configuration. Asking for the configuration
    // does not create the peer; that takes a provision request, and until then the answer is 202.
    void provisioningThenConfig()
    {
        const QString token = subscribedAccount(QStringLiteral("olivia"));

        HttpAnswer config = client().get(QStringLiteral("/api/v1/vpn/config"), token);
        QCOMPARE(config.status, 202);
        QCOMPARE(config.json.value(QStringLiteral("status")).toString(), QStringLiteral("provisioning"));

        // 201 means that a peer was created. Repeating the request returns the existing one with
        // 200, so a client may retry without using up another address.
        QCOMPARE(client().post(QStringLiteral("/api/v1/vpn/provision"), token).status, 201);
        const HttpAnswer again = client().post(QStringLiteral("/api/v1/vpn/provision"), token);
        QCOMPARE(again.status, 200);  // idempotent: the same peer
        QCOMPARE(again.json.value(QStringLiteral("address")).toString(), QStringLiteral("10.77.0.2"));
        QCOMPARE(subscription(token).value(QStringLiteral("has_vpn")), QJsonValue(true));

        config = client().get(QStringLiteral("/api/v1/vpn/config"), token);
        QCOMPARE(config.status, 200);
        const QString text = config.json.value(QStringLiteral("config")).toString();
        // 43 Base64 characters and one padding sign encode a 32-byte key. The first capture is the
        // client's private key, the second the server's public key. There is no DNS line, since
        // none is configured here.
        static const QRegularExpression shape(QStringLiteral(
            "^\\[Interface\\]\nPrivateKey = ([A-Za-z0-9+/]{43}=)\nAddress = 10\\.77\\.0\\.2/32\n\n"
            "\\[Peer\\]\nPublicKey = ([A-Za-z0-9+/]{43}=)\nAllowedIPs = 10\\.77\\.0\\.0/24\nEndpoint = 127\\.0\\.0\\.1:51820\n$"));
        const auto m = shape.match(text);
        QVERIFY2(m.hasMatch(), qPrintable(text));
        QCOMPARE(m.captured(2), _s->backend->serverPublicKey());
        const auto peer = _s->store->peer(accountId(QStringLiteral("olivia")));
        QVERIFY(peer);
        // Deriving the public key from the private key handed to the client must give the one
        // stored for the peer; otherwise the server would not recognise the client and no tunnel
        // could come up.
        QCOMPARE(publicKeyFor(m.captured(1)), peer->publicKey);
        QVERIFY(peer->publicKey != _s->backend->serverPublicKey());
        // The same configuration every time it is asked for.
        QCOMPARE(client().get(QStringLiteral("/api/v1/vpn/config"), token).json.value(QStringLiteral("config")).toString(), text);

        // The next account gets the next address and its own keys.
        const QString other = subscribedAccount(QStringLiteral("peggy"));
        QCOMPARE(client().post(QStringLiteral("/api/v1/vpn/provision"), other).json.value(QStringLiteral("address")).toString(),
                 QStringLiteral("10.77.0.3"));
        // Two accounts with the same key would be one peer to WireGuard, so distinct addresses
        // alone are not enough.
        QVERIFY(_s->store->peer(accountId(QStringLiteral("peggy")))->publicKey != peer->publicKey);
    }

    void configCarriesConfiguredValues()
    {
        BackendSettings s = fastSettings();
        s.wireGuard.publicKey = QString::fromLatin1(QByteArray(32, '\x01').toBase64());
        s.wireGuard.endpoint = QStringLiteral("vpn.example.test:443");
        s.wireGuard.dns = QStringLiteral("10.77.0.1");
        s.wireGuard.allowedIps = QStringLiteral("0.0.0.0/0");
        s.pool = *AddressPool::parse(QStringLiteral("10.99.8.0/22"));
        startServer(s);
        const QString token = subscribedAccount(QStringLiteral("quinn"));
        client().post(QStringLiteral("/api/v1/vpn/provision"), token);
        const QString text = client().get(QStringLiteral("/api/v1/vpn/config"), token).json.value(QStringLiteral("config")).toString();
        const QStringList lines = text.split(u'\n');
        QCOMPARE(lines.mid(2, 2), (QStringList{QStringLiteral("Address = 10.99.8.2/32"), QStringLiteral("DNS = 10.77.0.1")}));
        // The empty string at the end of the list stands for the text after the final newline, so
        // the comparison also covers how the configuration ends.
        QCOMPARE(lines.mid(4), (QStringList{QString(), QStringLiteral("[Peer]"), QStringLiteral("PublicKey = ") + s.wireGuard.publicKey,
                                            QStringLiteral("AllowedIPs = 0.0.0.0/0"), QStringLiteral("Endpoint = vpn.example.test:443"),
                                            QString()}));
    }

    void provisioningAddsPeerToInterface()
    {
        FakeWg wg;
        const BackendSettings s = wg.settings();
        startServer(s);
        // No public key is configured in this case, so the backend must have taken it from the
        // output of the tool's `show` command.
        QCOMPARE(_s->backend->serverPublicKey(), wg.publicKey);
        const QString token = subscribedAccount(QStringLiteral("rupert"));
        QCOMPARE(client().post(QStringLiteral("/api/v1/vpn/provision"), token).status, 201);
        const auto peer = _s->store->peer(accountId(QStringLiteral("rupert")));
        QVERIFY(peer);
        // The complete call list is compared, so an additional or repeated command fails the test.
        // The peer is allowed a single address, /32, which keeps it from sending with another
        // client's address.
        QCOMPARE(wg.calls(), (QStringList{QStringLiteral("show wgtest0 public-key"),
                                          QStringLiteral("set wgtest0 peer %1 allowed-ips 10.77.0.2/32").arg(peer->publicKey)}));
        // The private key never reaches the tool's command line.
        QVERIFY(!wg.calls().join(u' ').contains(peer->privateKey));
        QVERIFY(client().get(QStringLiteral("/api/v1/vpn/config"), token).json.value(QStringLiteral("config")).toString()
                    .contains(QStringLiteral("PublicKey = ") + wg.publicKey));

        // A restart puts the stored peers back on the interface.
        startServer(s);
        // The log is appended to across the restart, so the first two entries belong to the first
        // server and are skipped. No request was sent since, which means that starting the server
        // alone restores the peer.
        QCOMPARE(wg.calls().mid(2), (QStringList{QStringLiteral("show wgtest0 public-key"),
                                                 QStringLiteral("set wgtest0 peer %1 allowed-ips 10.77.0.2/32").arg(peer->publicKey)}));
    }

    // Provisioning involves both the interface and the database, and they must agree. When the
    // tool fails, the client gets 503 and no peer may stay behind, or its configuration would
    // point to a peer the interface does not know.
    void failedInterfaceChangeLeavesNothing()
    {
        FakeWg wg;
        const BackendSettings s = wg.settings();
        startServer(s);
        const QString token = subscribedAccount(QStringLiteral("sybil"));
        // Switched on only after the server is up and the account has paid, so provisioning is the
        // step that fails.
        wg.failSets(true);
        const HttpAnswer a = client().post(QStringLiteral("/api/v1/vpn/provision"), token);
        QCOMPARE(a.status, 503);
        QVERIFY(!a.errorText().isEmpty());
        QVERIFY(!_s->store->peer(accountId(QStringLiteral("sybil"))));
        // Back in the state before provisioning: the account is asked to wait and is not given a
        // configuration that cannot work.
        QCOMPARE(client().get(QStringLiteral("/api/v1/vpn/config"), token).status, 202);
        // Once the interface works again the same address is handed out.
        wg.failSets(false);
        QCOMPARE(client().post(QStringLiteral("/api/v1/vpn/provision"), token).json.value(QStringLiteral("address")).toString(),
                 QStringLiteral("10.77.0.2"));
    }

    void addressPoolRunsOut()
    {
        BackendSettings s = fastSettings();
        s.pool = *AddressPool::parse(QStringLiteral("10.50.0.0/30"));  // server .1, one client .2
        startServer(s);
        const QString first = subscribedAccount(QStringLiteral("trent"));
        const QString second = subscribedAccount(QStringLiteral("ursula"));
        QCOMPARE(client().post(QStringLiteral("/api/v1/vpn/provision"), first).json.value(QStringLiteral("address")).toString(),
                 QStringLiteral("10.50.0.2"));
        // A /30 has four addresses. The network address, the server and the broadcast address take
        // three and the first account has the fourth, so the second account gets 503 although it
        // has paid.
        const HttpAnswer a = client().post(QStringLiteral("/api/v1/vpn/provision"), second);
        QCOMPARE(a.status, 503);
        QCOMPARE(a.errorText(), QStringLiteral("Нет свободных адресов для канала"));
        QCOMPARE(client().get(QStringLiteral("/api/v1/vpn/config"), second).status, 202);
    }

    // A path that is not known exactly gives 404, including one with a trailing slash or another
    // API version. A known path with the wrong method gives 405.
    void unknownRequestsGetJsonErrors_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::newRow("root") << QByteArray("GET") << QStringLiteral("/") << 404;
        QTest::newRow("unknown endpoint") << QByteArray("GET") << QStringLiteral("/api/v1/nothing") << 404;
        QTest::newRow("no version") << QByteArray("GET") << QStringLiteral("/subscription") << 404;
        QTest::newRow("other version") << QByteArray("GET") << QStringLiteral("/api/v2/subscription") << 404;
        QTest::newRow("trailing slash") << QByteArray("GET") << QStringLiteral("/api/v1/subscription/") << 404;
        QTest::newRow("get of a post") << QByteArray("GET") << QStringLiteral("/api/v1/auth/login") << 405;
        QTest::newRow("post of a get") << QByteArray("POST") << QStringLiteral("/api/v1/vpn/config") << 405;
        QTest::newRow("delete") << QByteArray("DELETE") << QStringLiteral("/api/v1/subscription") << 405;
    }

    void unknownRequestsGetJsonErrors()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(int, status);
        // No token is sent. The rows for protected endpoints still expect 405 and not 401, so the
        // method is judged before the sign-in.
        const HttpAnswer a = client().call(method, path);
        QCOMPARE(a.status, status);
        QVERIFY(a.isJsonObject);
        QVERIFY(!a.errorText().isEmpty());
    }

    // These endpoints need no body, and other tests call them without one. If a body is sent it
    // must still be a JSON object within the size limit, otherwise the request is refused before
    // it has any effect.
    void malformedBodyChangesNothing_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::newRow("payment, not json") << QStringLiteral("/api/v1/payment/create") << QByteArray("{oops") << 400;
        QTest::newRow("payment, json text") << QStringLiteral("/api/v1/payment/create") << QByteArray("\"pay\"") << 400;
        // The length is given explicitly because the data contains a zero byte, at which a plain C
        // string would end.
        QTest::newRow("payment, binary") << QStringLiteral("/api/v1/payment/create") << QByteArray("\xff\xfe\x00\x01", 4) << 400;
        // The padding brings a well-formed object to 20,010 bytes, so only its size can be the
        // reason for the refusal.
        QTest::newRow("payment, too large") << QStringLiteral("/api/v1/payment/create")
                                            << QByteArray("{\"pad\":\"" + QByteArray(20000, 'x') + "\"}") << 413;
        QTest::newRow("cancel, not json") << QStringLiteral("/api/v1/subscription/cancel-autorenew") << QByteArray("[") << 400;
        QTest::newRow("provision, array") << QStringLiteral("/api/v1/vpn/provision") << QByteArray("[]") << 400;
        // One byte over the limit. Blanks are not valid JSON either, so 413 instead of 400 shows
        // that the size is checked before parsing.
        QTest::newRow("connect, too large") << QStringLiteral("/api/v1/vpn/connect") << QByteArray(Backend::maxBodySize + 1, ' ') << 413;
    }

    void malformedBodyChangesNothing()
    {
        QFETCH(QString, path);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        const QString token = subscribedAccount(QStringLiteral("victor"));
        // The account is already subscribed, so a payment that slipped through would move ends_at
        // by 30 days. The clock stands still between the two readings, which makes them directly
        // comparable.
        const QJsonObject before = subscription(token);
        const HttpAnswer a = client().post(path, token, body);
        QCOMPARE(a.status, status);
        QVERIFY(!a.errorText().isEmpty());
        QCOMPARE(subscription(token), before);
        const qint64 id = accountId(QStringLiteral("victor"));
        QVERIFY(_s->store->sessions(id).isEmpty());
        QVERIFY(!_s->store->peer(id));
    }

    void hugeRequestIsCutShort()
    {
        // Sent by hand: the server must answer and close before the whole body arrived.
        QSslSocket socket;
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        // This socket does not go through HttpsClient, so it has to be told about the generated CA
        // itself, or the handshake would fail on an unknown issuer.
        conf.setCaCertificates(QSslCertificate::fromPath(_tls.caCertificate));
        socket.setSslConfiguration(conf);
        socket.connectToHostEncrypted(QStringLiteral("localhost"), _s->port);
        QVERIFY(vant::test::spinUntil([&] { return socket.isEncrypted(); }, std::chrono::seconds(10)));
        // Eight times the limit leaves ample room between the point where the server has to stop
        // and the end of the announced body.
        const qint64 size = 8 * HttpServer::maxRequestBytes;
        socket.write("POST /api/v1/auth/login HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                     "Content-Length: " + QByteArray::number(size) + "\r\n\r\n");
        QByteArray received;
        qint64 sent = 0;
        const QByteArray chunk(64 * 1024, 'a');
        const bool closed = vant::test::spinUntil([&] {
            received += socket.readAll();
            // The closed connection is what ends the loop. Until then each pass reads what has
            // arrived and sends at most one more chunk.
            if (socket.state() != QAbstractSocket::ConnectedState)
                return true;
            // Holds back while 256 KiB or more are waiting to go out. Without this the whole body
            // could be queued in memory early, and `sent` would say little about how far the
            // server let the request run.
            if (sent < size && socket.bytesToWrite() < 4 * chunk.size()) {
                socket.write(chunk);
                sent += chunk.size();
            }
            return false;
        }, std::chrono::seconds(30));
        // Picks up bytes that arrived between the last read in the loop and the disconnect.
        received += socket.readAll();
        QVERIFY2(closed, "the server kept reading an oversized request");
        // Had the full body been queued, the close would no longer prove that the server stopped
        // early.
        QVERIFY(sent < size);
        // The answer may be missing: when a connection is closed with unread data, TCP can reset
        // it and the client loses what it had not read yet. If an answer did arrive, it has to be
        // 413.
        if (!received.isEmpty())
            QVERIFY2(received.startsWith("HTTP/1.1 413"), received.left(200).constData());
        // The server is unharmed.
        QCOMPARE(client().post(QStringLiteral("/api/v1/auth/register"), {}, credentials(QStringLiteral("walter"), password)).status, 201);
    }

    // Reads the raw database file, which also covers places that the store's own queries would not
    // show, and looks for the secrets as plain bytes.
    void secretsAreStoredOnlyHashed()
    {
        const QString token = registerAccount(QStringLiteral("xavier"));
        const auto account = _s->store->accountByLogin(QStringLiteral("xavier"));
        QVERIFY(account->passwordHash.startsWith(QStringLiteral("$argon2id$")));
        QVERIFY(verifyPassword(account->passwordHash, password));
        QVERIFY(!verifyPassword(account->passwordHash, password + u'!'));
        _s.reset();  // flush and close the database
        QFile db(_dataDir.filePath(QStringLiteral("devserver.sqlite")));
        QVERIFY(db.open(QIODevice::ReadOnly));
        const QByteArray bytes = db.readAll();
        // Confirms that stored text can be found in the file this way. Without it the two negative
        // checks below would also pass on an empty file.
        QVERIFY(bytes.contains("xavier"));
        QVERIFY(!bytes.contains(password.toUtf8()));
        QVERIFY(!bytes.contains(token.toLatin1()));
        // The token is kept only as its digest, so a presented token has to be hashed before it
        // can be looked up.
        QVERIFY(bytes.contains(tokenDigest(token).toLatin1()));
        // The mask keeps just the read and write bits of group and others. None may be set,
        // because the file holds private keys and password hashes.
        QCOMPARE(db.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
                 QFile::Permissions());
    }

    void dataSurvivesRestart()
    {
        const QString token = subscribedAccount(QStringLiteral("yvonne"));
        client().post(QStringLiteral("/api/v1/vpn/provision"), token);
        const QString serverKey = _s->backend->serverPublicKey();
        const QString config = client().get(QStringLiteral("/api/v1/vpn/config"), token).json.value(QStringLiteral("config")).toString();

        // Same settings and the same clock, so the one-hour token issued before the restart is
        // still valid afterwards.
        startServer();
        QCOMPARE(_s->store->schemaVersion(), Store::currentSchemaVersion);
        // No key is configured here, so the server's key has to come from what was stored. A new
        // key at each start would invalidate every configuration already handed out.
        QCOMPARE(_s->backend->serverPublicKey(), serverKey);
        // Equality of the whole text includes the client's private key and address, and the old
        // token being accepted shows that sessions persist too.
        QCOMPARE(client().get(QStringLiteral("/api/v1/vpn/config"), token).json.value(QStringLiteral("config")).toString(), config);
        QCOMPARE(client().post(QStringLiteral("/api/v1/auth/login"), {}, credentials(QStringLiteral("yvonne"), password)).status, 200);
    }

    void keyPairsAreWireGuardKeys()
    {
        const KeyPair pair = generateKeyPair();
        QCOMPARE(publicKeyFor(pair.privateKey), pair.publicKey);
        // Text that is not a key gives an empty result, which callers can test for.
        QVERIFY(publicKeyFor(QStringLiteral("not a key")).isEmpty());
        QVERIFY(generateKeyPair().privateKey != pair.privateKey);
        // The checks above run everywhere; comparing with the real tool is possible only where it
        // is installed, and the rest is skipped otherwise.
        if (QStandardPaths::findExecutable(QStringLiteral("wg")).isEmpty())
            QSKIP("wg is not installed");
        QProcess wg;  // the private key goes through stdin, never the command line
        wg.start(QStringLiteral("wg"), {QStringLiteral("pubkey")});
        QVERIFY(wg.waitForStarted());
        wg.write(pair.privateKey.toLatin1() + '\n');
        // `wg pubkey` reads its input to the end, so the channel must be closed before waiting for
        // the process to finish.
        wg.closeWriteChannel();
        QVERIFY(wg.waitForFinished());
        // The tool ends its output with a newline, which is trimmed before the comparison.
        QCOMPARE(QString::fromLatin1(wg.readAllStandardOutput().trimmed()), pair.publicKey);
    }
};

// Provides main() with a QCoreApplication, so the event loop works and no display is needed. The
// moc output is included below because the Q_OBJECT class is defined in this source file and not
// in a header.
QTEST_GUILESS_MAIN(DevServerApiTest)
#include "devserver_api_test.moc"
