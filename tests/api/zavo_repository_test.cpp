/*
 * Drives ZavoRepository against a local HTTPS server and checks both what it returns and what it
 * sent. A test registers canned answers on routes, runs a repository task to its end with
 * awaitTask, then inspects the requests the server recorded. init() builds a new server, client
 * and repository before every test and data row, so request counts start at zero. The repository's
 * pauses go through a FakeDelay whose record is compared with the expected waits; one test runs
 * the real timer instead. Routes must be registered before the task is awaited.
 */
#include "core/api/api_client.h"
#include "core/api/api_exception.h"
#include "services/zavo_repository.h"
#include "support/await.h"
#include "support/fake_delay.h"
#include "support/https_server.h"
#include "api_fixture.h"

#include "utils/delay.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QtTest>

using namespace vant;
using vant::test::HttpResponse;
using vant::test::HttpsTestServer;
using vant::test::awaitTask;

namespace {

const QByteArray configPath = "/api/v1/vpn/config";
const QByteArray provisionPath = "/api/v1/vpn/provision";
// Has no PersistentKeepalive line, so one found in a fetched configuration must have been added by
// the repository.
const QString peerConfig = QStringLiteral(
    "[Interface]\nPrivateKey = abc=\nAddress = 10.0.0.2/32\n\n[Peer]\nPublicKey = def=\n"
    "Endpoint = 203.0.113.5:51820\nAllowedIPs = 0.0.0.0/0\n");

HttpResponse configAnswer(const QString& config)
{
    return HttpResponse::json(200, {{"config", config}});
}

}  // namespace

// The repository is built on the fixture's client, so the fixture has to outlive it. Both the
// declaration order and cleanup() keep to that.
class ZavoRepositoryTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<test::ApiFixture> _f;
    // Supplies the repository's delay and records the length of each requested pause.
    test::FakeDelay _delay;
    std::unique_ptr<ZavoRepository> _repository;

private slots:
    void init()
    {
        _f = std::make_unique<test::ApiFixture>(QStringLiteral("tok"));
        // Replaced before the repository takes its delay from it, so pauses recorded for an
        // earlier row are not counted in this one.
        _delay = test::FakeDelay();
        _repository = std::make_unique<ZavoRepository>(_f->api, _delay.delay());
    }

    void cleanup()
    {
        // The repository goes first because it was given the client that _f owns.
        _repository.reset();
        _f.reset();
    }

    // Both calls share one contract and differ only in path, so a flag picks the call and the
    // checks are common.
    void authentication_data()
    {
        QTest::addColumn<bool>("registering");
        QTest::addColumn<QByteArray>("path");
        QTest::newRow("login") << false << QByteArray("/api/v1/auth/login");
        QTest::newRow("register") << true << QByteArray("/api/v1/auth/register");
    }

    void authentication()
    {
        QFETCH(bool, registering);
        QFETCH(QByteArray, path);
        _f->server->route("POST", path,
                       HttpResponse::json(200, {{"access_token", "new-token"},
                                                {"expires_at", "2030-01-01T00:00:00Z"},
                                                {"user", QJsonObject{{"id", "7"}, {"login", "анна"}}}}));
        // Sent unchanged: no trimming, no normalisation.
        const QString login = QStringLiteral(" анна ");
        const QString password = QStringLiteral("  p@ss wörd ");
        const AuthResponse auth =
            awaitTask(registering ? _repository->registerAccount(login, password)
                                  : _repository->login(login, password));
        QCOMPARE(auth.accessToken, QStringLiteral("new-token"));
        QCOMPARE(auth.user.id, QStringLiteral("7"));
        // The answer's login has no blanks around it while the submitted one has, so a match shows
        // that the value comes from the server and not from the argument.
        QCOMPARE(auth.user.login, QStringLiteral("анна"));

        const auto requests = _f->server->requests();
        // Exactly one request: signing in neither repeats itself nor fetches anything else.
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].method, QByteArray("POST"));
        QCOMPARE(requests[0].path(), path);
        // Compared as bytes, which fixes the key order, the compact form and the UTF-8 encoding
        // along with the untouched blanks.
        QCOMPARE(requests[0].body, QStringLiteral(R"({"login":" анна ","password":"  p@ss wörd "})").toUtf8());
        // The fixture's client already holds "tok", so the header is missing because it was left
        // out, not for lack of a token.
        QVERIFY2(!requests[0].hasHeader("Authorization"), "sign-in never sends a token");
    }

    void authenticationAnswerMissingExpiryIsADecodingFailure()
    {
        _f->server->route("POST", "/api/v1/auth/login",
                       HttpResponse::json(200, {{"access_token", "t"},
                                                {"user", QJsonObject{{"id", "7"}, {"login", "a"}}}}));
        QVERIFY_THROWS_EXCEPTION(DecodingException,
                                 awaitTask(_repository->login(QStringLiteral("a"), QStringLiteral("b"))));
    }

    void subscriptionKeepsHowTheAmountWasWritten()
    {
        // Written as raw text because a number in a JSON object built in code has no spelling, and
        // 299.00 would not reach the wire with its zeros.
        _f->server->route("GET", "/api/v1/subscription",
                       HttpResponse::raw(200, R"({"active":true,"auto_renew":false,"price":{"amount":299.00}})",
                                         "application/json"));
        const SubscriptionInfo info = awaitTask(_repository->getSubscription());
        QVERIFY(info.active);
        QVERIFY(!info.autoRenew);
        QCOMPARE(info.price->amount, QStringLiteral("299.0"));
        // value(0) returns a default-constructed request when nothing was recorded, so an empty
        // list fails the comparison instead of being indexed out of range.
        QCOMPARE(_f->server->requests().value(0).header("Authorization"), QByteArray("Bearer tok"));
    }

    // The payment answer holds only a URL, so the active flag in the result can come only from the
    // second request. The order matters: read first, the subscription would show the state before
    // the payment was created.
    void createPaymentReadsTheSubscriptionAfterwards()
    {
        _f->server->route("POST", "/api/v1/payment/create",
                       HttpResponse::json(200, {{"payment_url", "https://pay.example/1"}}));
        _f->server->route("GET", "/api/v1/subscription", HttpResponse::json(200, {{"active", true}}));
        const SubscriptionInfo info = awaitTask(_repository->createPayment());
        QVERIFY(info.active);

        const auto requests = _f->server->requests();
        QCOMPARE(requests.size(), 2);
        QCOMPARE(requests[0].method + ' ' + requests[0].path(), QByteArray("POST /api/v1/payment/create"));
        // The POST has no body but still states its length.
        QCOMPARE(requests[0].header("Content-Length"), QByteArray("0"));
        QCOMPARE(requests[1].method + ' ' + requests[1].path(), QByteArray("GET /api/v1/subscription"));
    }

    // The exception carries the server's own error text, and the subscription must not be read
    // after a refused payment.
    void createPaymentFailureStopsThere()
    {
        _f->server->route("POST", "/api/v1/payment/create", HttpResponse::json(409, {{"error", "Платёж уже создан"}}));
        try {
            awaitTask(_repository->createPayment());
            QFAIL("createPayment succeeded");
        } catch (const ApiException& e) {
            QCOMPARE(e.message(), QStringLiteral("Платёж уже создан"));
        }
        QVERIFY(_f->server->requests("GET", "/api/v1/subscription").isEmpty());
    }

    // The numbers are matched by the conditional in sessionCommands(): 0 and 1 are tested for, and
    // any other value selects disableVpnSession(). A new row therefore needs a new branch there.
    void sessionCommands_data()
    {
        QTest::addColumn<int>("command");
        QTest::addColumn<QByteArray>("path");
        QTest::newRow("cancel auto-renew") << 0 << QByteArray("/api/v1/subscription/cancel-autorenew");
        QTest::newRow("vpn connect") << 1 << QByteArray("/api/v1/vpn/connect");
        QTest::newRow("vpn disconnect") << 2 << QByteArray("/api/v1/vpn/disconnect");
    }

    void sessionCommands()
    {
        QFETCH(int, command);
        QFETCH(QByteArray, path);
        _f->server->route("POST", path, HttpResponse::raw(200, {}));  // an empty answer is fine
        QCoro::Task<void> task = command == 0   ? _repository->cancelAutoRenew()
                                 : command == 1 ? _repository->enableVpnSession()
                                                : _repository->disableVpnSession();
        // QCoro::Task can be moved but not copied, so the named task has to be handed over.
        awaitTask(std::move(task));
        const auto requests = _f->server->requests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].method, QByteArray("POST"));
        QCOMPARE(requests[0].path(), path);
        QCOMPARE(requests[0].header("Authorization"), QByteArray("Bearer tok"));
        QVERIFY(requests[0].body.isEmpty());
    }

    // The rows describe a polling loop of at most eight configuration requests. A 202, or an error
    // body whose status is "provisioning", leads to a provisioning POST and a pause before the
    // next try. A missing or blank configuration is simply asked for again, with no POST and no
    // pause. Other errors end the loop at once.
    void fetchVpnConfig_data()
    {
        QTest::addColumn<QList<HttpResponse>>("configAnswers");  // the last one repeats
        QTest::addColumn<HttpResponse>("provisionAnswer");
        QTest::addColumn<QString>("failure");  // empty: the configuration comes back
        QTest::addColumn<int>("failureStatus");  // -1: none
        QTest::addColumn<int>("configRequests");
        QTest::addColumn<int>("provisionRequests");

        const HttpResponse accepted = HttpResponse::raw(202, {});
        const HttpResponse provisionOk = HttpResponse::json(200, {{"status", "provisioning"}});
        const HttpResponse blank = configAnswer(QStringLiteral(" \n\t "));
        // The message expected once all tries are used up. The repository raises it itself, so it
        // comes without an HTTP status.
        const QString building = QStringLiteral("Канал создается...");

        QTest::newRow("ready at once") << QList{configAnswer(peerConfig)} << provisionOk
                                       << QString() << -1 << 1 << 0;
        // Traced: GET gives 202, POST, pause; GET gives 202, POST, pause; GET gives the
        // configuration. That makes three configuration requests and two provisioning ones.
        QTest::newRow("accepted twice, then ready")
            << QList{accepted, accepted, configAnswer(peerConfig)} << provisionOk << QString() << -1 << 3 << 2;
        // The body's status outweighs the 409, which is handled just like a 202.
        QTest::newRow("provisioning error answer, then ready")
            << QList{HttpResponse::json(409, {{"status", "provisioning"}, {"error", "wait"}}),
                     configAnswer(peerConfig)}
            << provisionOk << QString() << -1 << 2 << 1;
        // A null configuration means not ready yet, while a number or an object in its place is a
        // decoding failure.
        QTest::newRow("null config, then ready")
            << QList{HttpResponse::raw(200, R"({"config":null})", "application/json"), configAnswer(peerConfig)}
            << provisionOk << QString() << -1 << 2 << 0;
        // Text made only of whitespace counts as no configuration, so this row uses up all eight
        // tries.
        QTest::newRow("blank config every time") << QList{blank} << provisionOk << building << -1 << 8 << 0;
        QTest::newRow("empty answer every time")
            << QList{HttpResponse::raw(200, {})} << provisionOk << building << -1 << 8 << 0;
        // The eighth 202 is also followed by a provisioning request and a pause, hence eight of
        // each and not seven.
        QTest::newRow("accepted every time") << QList{accepted} << provisionOk << building << -1 << 8 << 8;
        // A 402 on the configuration request keeps its status, but the server's text is replaced
        // by the repository's own message.
        QTest::newRow("payment required")
            << QList{HttpResponse::json(402, {{"error", "Payment required"}})} << provisionOk
            << QStringLiteral("Нужна активная подписка") << 402 << 1 << 0;
        // A status field alone does not keep the loop going; with "failed" the first answer is
        // final.
        QTest::newRow("other error answer passes unchanged")
            << QList{HttpResponse::json(500, {{"error", "boom"}, {"status", "failed"}})} << provisionOk
            << QStringLiteral("boom") << 500 << 1 << 0;
        // The replacement message belongs to the configuration request only. A 402 from
        // provisioning keeps the server's text and ends the loop before any pause.
        QTest::newRow("provisioning refused with 402 passes unchanged")
            << QList{accepted} << HttpResponse::json(402, {{"error", "no plan"}})
            << QStringLiteral("no plan") << 402 << 1 << 1;
    }

    void fetchVpnConfig()
    {
        QFETCH(QList<HttpResponse>, configAnswers);
        QFETCH(HttpResponse, provisionAnswer);
        QFETCH(QString, failure);
        QFETCH(int, failureStatus);
        QFETCH(int, configRequests);
        QFETCH(int, provisionRequests);
        _f->server->routeSequence("GET", configPath, configAnswers);
        _f->server->route("POST", provisionPath, provisionAnswer);

        if (failure.isEmpty()) {
            const QString config = awaitTask(_repository->fetchVpnConfig());
            QVERIFY(config.contains(QStringLiteral("Endpoint = 203.0.113.5:51820")));
            const qsizetype peer = config.indexOf(QStringLiteral("[Peer]"));
            QVERIFY(peer >= 0);
            // The keepalive setting belongs to the peer section, so it must come after that
            // heading. A missing line gives -1, which fails the same comparison because peer is at
            // least 0.
            QVERIFY2(config.indexOf(QStringLiteral("PersistentKeepalive = 25")) > peer, qPrintable(config));
        } else {
            try {
                awaitTask(_repository->fetchVpnConfig());
                QFAIL("fetchVpnConfig succeeded");
            } catch (const ApiException& e) {
                QCOMPARE(e.message(), failure);
                // An absent status becomes -1, the value the table uses for none.
                QCOMPARE(e.statusCode().value_or(-1), failureStatus);
            }
        }

        // Counted on success and failure alike, so an extra or missing try shows even when the
        // result is right.
        QCOMPARE(_f->server->requests("GET", configPath).size(), configRequests);
        const auto provisions = _f->server->requests("POST", provisionPath);
        QCOMPARE(provisions.size(), provisionRequests);
        for (const auto& request : provisions) {
            QCOMPARE(request.header("Authorization"), QByteArray("Bearer tok"));
            QCOMPARE(request.header("Content-Length"), QByteArray("0"));
        }
        // A pause follows each successful provisioning request, never anything else.
        const int pauses = provisionAnswer.status == 402 ? 0 : provisionRequests;
        // Builds a list of that many equal entries, checking the number and the length of the
        // pauses together: two provisioning requests give 2000 ms twice, none gives an empty list.
        QCOMPARE(_delay.requested(), QList<std::chrono::milliseconds>(pauses, std::chrono::seconds(2)));
    }

    // The body alone would ask for provisioning, as the 409 row shows, so this proves that 402 is
    // examined first. The raised exception must carry no body, and no provisioning request may
    // follow.
    void paymentRequiredDropsTheServerBody()
    {
        _f->server->route("GET", configPath, HttpResponse::json(402, {{"error", "x"}, {"status", "provisioning"}}));
        try {
            awaitTask(_repository->fetchVpnConfig());
            QFAIL("fetchVpnConfig succeeded");
        } catch (const ApiException& e) {
            QCOMPARE(e.statusCode(), std::optional<int>(402));
            QVERIFY(!e.body());
        }
        QVERIFY(_f->server->requests("POST", provisionPath).isEmpty());
    }

    void malformedConfigAnswers_data()
    {
        QTest::addColumn<HttpResponse>("answer");
        QTest::newRow("config is a number") << HttpResponse::raw(200, R"({"config":42})", "application/json");
        QTest::newRow("config is an object") << HttpResponse::raw(200, R"({"config":{}})", "application/json");
        // The body is not JSON, so the failure surfaces as a DecodingException in spite of the 503
        // status.
        QTest::newRow("html error page") << HttpResponse::raw(503, "<html>down</html>", "text/html");
    }

    void malformedConfigAnswers()
    {
        QFETCH(HttpResponse, answer);
        _f->server->route("GET", configPath, answer);
        QVERIFY_THROWS_EXCEPTION(DecodingException, awaitTask(_repository->fetchVpnConfig()));
        // Counts requests on every path: a malformed answer is neither retried nor followed by
        // provisioning.
        QCOMPARE(_f->server->requests().size(), 1);
    }

    // The procedures' pauses are lower bounds (2 s after a provisioning answer): the real delay
    // never ends one early. Qt's default coarse timers may fire up to 5 % early.
    void realDelayNeverEndsEarly_data()
    {
        QTest::addColumn<int>("milliseconds");
        // Five percent of 390 ms is about 19 ms, so a coarse timer firing that early would end
        // near 371 ms and be caught. The other lengths check shorter waits in the same way.
        for (int ms : {40, 120, 250, 390})
            QTest::newRow(qPrintable(QStringLiteral("%1 ms").arg(ms))) << ms;
    }

    void realDelayNeverEndsEarly()
    {
        QFETCH(int, milliseconds);
        // The real timer-based delay, not the fake one handed to the repository, so this test
        // takes real time.
        const Delay delay = timerDelay();
        QElapsedTimer clock;
        // Started before the delay is created, so the measured time covers the whole wait. Started
        // later, it could report a full wait as too short.
        clock.start();
        awaitTask(delay(std::chrono::milliseconds(milliseconds)));
        QVERIFY2(clock.elapsed() >= milliseconds,
                 qPrintable(QStringLiteral("ended after %1 ms").arg(clock.elapsed())));
    }

    // A failed connection is not a sign that the configuration is still being built: the first one
    // ends the loop, with no pause and no provisioning request.
    void transportFailureEndsTheLoop()
    {
        _f->server->route("GET", configPath, HttpResponse::drop());
        QVERIFY_THROWS_EXCEPTION(TransportException, awaitTask(_repository->fetchVpnConfig()));
        QCOMPARE(_delay.count(), 0);
        QVERIFY(_f->server->requests("POST", provisionPath).isEmpty());
    }
};

// A core application is enough here: it provides the event loop that the network access and the
// timers need.
QTEST_GUILESS_MAIN(ZavoRepositoryTest)
#include "zavo_repository_test.moc"
