// The development backend under load and abuse: failed TLS handshakes, idle and slow
// connections, too many connections, and password hashing that must not hold up the rest.
// Loopback only; the time-outs are set short so nothing waits long.
#include "backend.h"
#include "http_server.h"
#include "https_client.h"
#include "store.h"
#include "tls_material.h"

#include "support/await.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSemaphore>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <vector>

using namespace vant::devserver;
using namespace std::chrono_literals;
using vant::test::HttpsClient;
using vant::test::spinUntil;

namespace {

// The password is the same for every login, so a later login with the same name matches the
// earlier registration.
QByteArray credentials(const QString& login)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("login"), login}, {QStringLiteral("password"), QStringLiteral("secret-1")}})
        .toJson(QJsonDocument::Compact);
}

// The first three never get through a TLS handshake and drive failedHandshakesDoNotStopAccepting;
// the last three do and drive idleAndSlowConnectionsAreDropped. idleAfterHandshake also serves the
// other tests as an ordinary, well-behaved connection.
enum class Attack { distrustingClient, plainText, silent, idleAfterHandshake, requestNeverFinished, idleAfterAnswer };

}  // namespace

// Lets the data tables carry an Attack through addColumn and QFETCH. The macro has to stand at
// global scope, hence outside the unnamed namespace.
Q_DECLARE_METATYPE(Attack)

class DevServerLimitsTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    // Filled once in initTestCase and then shared by the server and the trusting clients of every
    // test.
    TlsPaths _tls;
    // Store, backend and server are each built on the one before. Members are destroyed in reverse
    // order, so keep this order of declaration: the server has to go before what it works on.
    std::unique_ptr<Store> _store;
    std::unique_ptr<Backend> _backend;
    std::unique_ptr<HttpServer> _http;
    // The port the system picked for the current server; it changes with each startServer, so
    // clients must be made after that call.
    quint16 _port = 0;
    // Owns every socket that open() makes. The sockets live on the heap, so the plain pointers
    // handed out stay valid while the vector grows; cleanup() ends them.
    std::vector<std::unique_ptr<QSslSocket>> _sockets;

    // Builds a fresh server on an empty database for the current test or data row, with the limits
    // that the test wants to see act.
    void startServer(ConnectionLimits limits)
    {
        // Torn down from the top. Assigning a new store first would destroy the old one while the
        // old backend still stood on it.
        _http.reset();
        _backend.reset();
        _store.reset();
        // The function name lands after the suffix, as in "db-idle after the
        // handshake.sqliteidleAndSlowConnectionsAreDropped". Each row so gets a file of its own,
        // and registering the login "after" can give 201 in every row.
        _store = std::make_unique<Store>(_dir.filePath(QStringLiteral("db-%1.sqlite").arg(QTest::currentDataTag())
                                                           + QString::fromLatin1(QTest::currentTestFunction())));
        BackendSettings settings;
        settings.hashCost = HashCost::Minimal;
        _backend = std::make_unique<Backend>(*_store, settings);
        _backend->start();
        _http = std::make_unique<HttpServer>(*_backend, HttpServer::loadTls(_tls.serverCertificate, _tls.serverKey), limits);
        // Port 0 lets the system choose a free port, so parallel runs do not collide; the return
        // value is the real port, or 0 on failure.
        _port = _http->listenTls(QHostAddress::LocalHost, 0);
        QVERIFY(_port != 0);
    }

    // Connects by the name localhost, which the certificate has to cover, and accepts this test's
    // CA. The port is fixed when the client is made.
    HttpsClient trustingClient() const
    {
        return HttpsClient(QUrl(QStringLiteral("https://localhost:%1").arg(_port)), QSslCertificate::fromPath(_tls.caCertificate));
    }

    QSslConfiguration trusting() const
    {
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        // This replaces the system's CAs rather than adding to them, so only the test CA can vouch
        // for the server.
        conf.setCaCertificates(QSslCertificate::fromPath(_tls.caCertificate));
        return conf;
    }

    // A connection as the given attack makes it; each left open until the server acts.
    QSslSocket* open(Attack attack)
    {
        auto& socket = _sockets.emplace_back(std::make_unique<QSslSocket>());
        switch (attack) {
        case Attack::distrustingClient:  // the system's CAs only: this server's certificate fails
            socket->connectToHostEncrypted(QStringLiteral("localhost"), _port);
            break;
        case Attack::plainText:
            socket->connectToHost(QStringLiteral("localhost"), _port);
            // The socket is still connecting here; the bytes are queued and go out unencrypted
            // once the TCP connection stands.
            socket->write("GET /api/v1/subscription HTTP/1.1\r\nHost: localhost\r\n\r\n");
            break;
        case Attack::silent:
            // Nothing is sent, so no error ever shows up on the server's side; only its handshake
            // time-out can end this one.
            socket->connectToHost(QStringLiteral("localhost"), _port);
            break;
        case Attack::idleAfterHandshake:
        case Attack::requestNeverFinished:
        case Attack::idleAfterAnswer:
            // These three open alike. What tells them apart is written by the test once the
            // handshake is done.
            socket->setSslConfiguration(trusting());
            socket->connectToHostEncrypted(QStringLiteral("localhost"), _port);
            break;
        }
        return socket.get();
    }

    // Occupies every worker thread of the server until the returned guard goes.
    std::shared_ptr<QSemaphore> holdWorkers()
    {
        // Starts with nothing to take, so each job blocks in acquire() until the guard's deleter
        // releases one unit per thread.
        auto gate = std::make_shared<QSemaphore>(0);
        auto started = std::make_shared<QSemaphore>(0);
        const int threads = _http->workers().maxThreadCount();
        // One job per thread: with 4 threads, 4 jobs start and 4 units are handed back later. The
        // jobs hold the semaphores by shared pointer, so these outlive this function.
        for (int i = 0; i < threads; ++i)
            _http->workers().start([gate, started] {
                started->release();
                gate->acquire();
            });
        // Waits until every job is really running. Returning earlier could leave a thread free to
        // take up hashing that the test expects to be stuck.
        started->acquire(threads);
        // The guard's deleter frees no memory: it opens the gate, and its captured copy keeps the
        // semaphore alive. Because this happens on destruction, a failed check that leaves the
        // test early also lets the workers go before cleanup() takes the server down.
        return std::shared_ptr<QSemaphore>(gate.get(), [gate, threads](QSemaphore*) { gate->release(threads); });
    }

    // Sees the clients' side only, which is why callers then also ask the server for
    // openConnections().
    bool allClosed()
    {
        return spinUntil([&] {
            for (const auto& s : _sockets) {
                if (s->state() != QAbstractSocket::UnconnectedState)
                    return false;
            }
            return true;
        }, 30s);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        _tls = ensureTlsMaterial(_dir.filePath(QStringLiteral("tls")));
    }

    // Runs after every test and data row, also after a failed one. Clients go first, then the
    // server, then what it was built on.
    void cleanup()
    {
        _sockets.clear();
        _http.reset();
        _backend.reset();
        _store.reset();
    }

    // More failed or stalled handshakes than Qt's TLS server's pending limit (30); afterwards
    // the server still accepts, and nothing of them is left open.
    void failedHandshakesDoNotStopAccepting_data()
    {
        QTest::addColumn<Attack>("attack");
        QTest::newRow("client that distrusts the CA") << Attack::distrustingClient;
        QTest::newRow("plain HTTP on the TLS port") << Attack::plainText;
        QTest::newRow("silent, never starts the handshake") << Attack::silent;
    }
    void failedHandshakesDoNotStopAccepting()
    {
        QFETCH(Attack, attack);
        // The idle limit is far longer than the handshake limit, so stalled handshakes have to be
        // ended by the latter. The cap of 256 is well above the 40 connections, so none is turned
        // away for their number.
        startServer({.handshakeTimeout = 500ms, .idleTimeout = 30s, .maxConnections = 256});
        for (int i = 0; i < 40; ++i)
            open(attack);
        QVERIFY2(allClosed(), "the server kept failed or stalled handshakes open");
        QVERIFY(spinUntil([&] { return _http->openConnections() == 0; }, 10s));

        auto client = trustingClient();
        // A 404 is enough: it takes a complete handshake, a parsed request and an answer. The
        // registration then shows that work with the database and password hashing goes through as
        // well.
        QCOMPARE(client.get(QStringLiteral("/api/v1/nowhere")).status, 404);
        QCOMPARE(client.post(QStringLiteral("/api/v1/auth/register"), {}, credentials(QStringLiteral("after"))).status, 201);
    }

    // Connections that hold a slot without finishing a request are dropped after the idle
    // time-out, so they cannot lock others out.
    void idleAndSlowConnectionsAreDropped_data()
    {
        QTest::addColumn<Attack>("attack");
        QTest::newRow("idle after the handshake") << Attack::idleAfterHandshake;
        QTest::newRow("request never finished") << Attack::requestNeverFinished;
        QTest::newRow("idle after an answer") << Attack::idleAfterAnswer;
    }
    void idleAndSlowConnectionsAreDropped()
    {
        QFETCH(Attack, attack);
        const int cap = 20;
        // The reverse of the handshake test: now the idle limit is the short one. The cap equals
        // the number of connections opened, so slots that were never given back would shut out the
        // last request below.
        startServer({.handshakeTimeout = 10s, .idleTimeout = 500ms, .maxConnections = cap});
        for (int i = 0; i < cap; ++i) {
            QSslSocket* s = open(attack);
            // The handshake must be over first, or the handshake limit rather than the idle limit
            // would apply.
            QVERIFY(spinUntil([&] { return s->isEncrypted(); }, 10s));
            if (attack == Attack::requestNeverFinished)
                s->write("GET /api/v1/subscription HTTP/1.1\r\nHost: localhost\r\n");
            if (attack == Attack::idleAfterAnswer) {
                // Unlike the request above, this one ends with an empty line and is therefore
                // complete.
                s->write("GET /api/v1/nowhere HTTP/1.1\r\nHost: localhost\r\n\r\n");
                QByteArray answer;
                // The answer may arrive in pieces, so they are collected until the empty line that
                // ends the headers.
                QVERIFY(spinUntil([&] { return (answer += s->readAll()).contains("\r\n\r\n"); }, 10s));
                QVERIFY2(answer.startsWith("HTTP/1.1 404"), answer.constData());
            }
        }
        QVERIFY2(allClosed(), "the server kept connections that had no answer coming");
        QVERIFY(spinUntil([&] { return _http->openConnections() == 0; }, 10s));
        QCOMPARE(trustingClient().get(QStringLiteral("/api/v1/nowhere")).status, 404);
    }

    // Beyond the cap a connection is closed at once; the server takes new ones again when
    // the held ones go.
    void connectionsBeyondTheCapAreClosed()
    {
        const int cap = 10;
        // The idle limit of 60 s is longer than any single wait here, so the held connections are
        // not meant to time out while the cap is tested.
        startServer({.handshakeTimeout = 10s, .idleTimeout = 60s, .maxConnections = cap});
        std::vector<QSslSocket*> held;
        for (int i = 0; i < cap; ++i)
            held.push_back(open(Attack::idleAfterHandshake));
        QVERIFY(spinUntil([&] { return std::all_of(held.begin(), held.end(), [](auto* s) { return s->isEncrypted(); }); }, 10s));
        QCOMPARE(_http->openConnections(), cap);

        // Of the same kind as the held ones, so that only the count can be the reason for closing
        // it.
        QSslSocket* extra = open(Attack::idleAfterHandshake);
        QVERIFY2(spinUntil([&] { return extra->state() == QAbstractSocket::UnconnectedState; }, 10s),
                 "a connection beyond the cap was kept");
        QVERIFY(!extra->isEncrypted());

        for (auto* s : held)
            s->abort();
        // The server learns of the aborts through its own sockets, so its count falls with a
        // delay.
        QVERIFY(spinUntil([&] { return _http->openConnections() == 0; }, 10s));
        QCOMPARE(trustingClient().get(QStringLiteral("/api/v1/nowhere")).status, 404);
    }

    // Logins and registrations hash on worker threads: while their hashing waits for a
    // worker, other requests are answered.
    void passwordHashingLeavesTheServerFree()
    {
        startServer({});
        auto setup = trustingClient();
        // This has to come before holdWorkers(): a registration needs a worker for its hash and
        // would otherwise wait for good.
        QCOMPARE(setup.post(QStringLiteral("/api/v1/auth/register"), {}, credentials(QStringLiteral("hasher"))).status, 201);
        auto held = holdWorkers();

        // HttpsClient returns finished answers, so it cannot leave requests pending; a network
        // manager can. It is declared before the replies so that they are destroyed first.
        QNetworkAccessManager logins;
        std::vector<std::unique_ptr<QNetworkReply>> replies;
        // Even numbers log in as "hasher", odd ones register new-1, new-3 and new-5. Six is also
        // as many HTTP/1.1 connections as the manager opens to one host; a seventh request would
        // wait in the client and never be counted.
        for (int i = 0; i < 6; ++i) {
            const bool login = i % 2 == 0;
            QNetworkRequest request(QUrl(QStringLiteral("https://localhost:%1/api/v1/auth/%2").arg(_port).arg(login ? "login" : "register")));
            request.setSslConfiguration(trusting());
            request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
            replies.emplace_back(logins.post(request, credentials(login ? QStringLiteral("hasher") : QStringLiteral("new-%1").arg(i))));
        }
        // All workers are blocked, so the count includes work that is still queued.
        QVERIFY2(spinUntil([&] { return _http->slowWorkInFlight() == 6; }, 30s), "the hashing was not handed to workers");

        // Held: the hashing cannot finish, yet the server answers.
        QCOMPARE(setup.get(QStringLiteral("/api/v1/nowhere")).status, 404);
        // Without login and password the request is refused before any hashing, so it needs no
        // worker and leaves the count at 6.
        QCOMPARE(setup.post(QStringLiteral("/api/v1/auth/login"), {}, "{}").status, 400);
        QCOMPARE(_http->slowWorkInFlight(), 6);
        // A reply that failed early would count as finished too, so this also rules out requests
        // that never got as far as the hashing.
        QVERIFY(std::none_of(replies.begin(), replies.end(), [](auto& r) { return r->isFinished(); }));
        held.reset();

        QVERIFY(spinUntil([&] { return std::all_of(replies.begin(), replies.end(), [](auto& r) { return r->isFinished(); }); }, 60s));
        for (int i = 0; i < 6; ++i)
            QCOMPARE(replies[i]->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), i % 2 == 0 ? 200 : 201);
        QCOMPARE(_http->slowWorkInFlight(), 0);
    }

    // A login whose connection is gone before its hash is done: the answer is dropped, the
    // server goes on.
    void slowAnswerForAClosedConnectionIsDropped()
    {
        startServer({});
        auto client = trustingClient();
        QCOMPARE(client.post(QStringLiteral("/api/v1/auth/register"), {}, credentials(QStringLiteral("leaver"))).status, 201);
        const int kept = _http->openConnections();  // the client's own, kept alive
        auto held = holdWorkers();
        // A bare socket, so that the test can cut the connection at a chosen moment.
        QSslSocket* s = open(Attack::idleAfterHandshake);
        QVERIFY(spinUntil([&] { return s->isEncrypted(); }, 10s));
        const QByteArray body = credentials(QStringLiteral("leaver"));
        s->write("POST /api/v1/auth/login HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: "
                 + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        // The abort must not come before the login has been handed over, or no answer would be
        // left to drop.
        QVERIFY(spinUntil([&] { return _http->slowWorkInFlight() == 1; }, 10s));
        s->abort();
        // Compared with the earlier count, not with zero, because the client's connection is still
        // open. The workers stay held until the server has noticed the loss, so the hash is sure
        // to finish too late.
        QVERIFY(spinUntil([&] { return _http->openConnections() == kept; }, 10s));
        held.reset();
        QVERIFY(spinUntil([&] { return _http->slowWorkInFlight() == 0; }, 30s));
        // Another login takes the same path through a worker, which shows that the dropped answer
        // left it usable.
        QCOMPARE(client.post(QStringLiteral("/api/v1/auth/login"), {}, credentials(QStringLiteral("leaver"))).status, 200);
    }
};

// Needs no display, only the event loop of a QCoreApplication. The moc file is included because
// the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(DevServerLimitsTest)
#include "devserver_limits_test.moc"
