/*
 * Drives ApiClient against a local HTTPS server and checks both what reaches the server and which
 * answer or exception comes back. Each run of a test function, and so each data row, gets its own
 * fixture. A typical test sets routes, sends a request, waits for its task and then reads the
 * requests and connections that the server recorded. failureOf() turns an awaited exception into
 * an optional value that a check can read, and hold() keeps answers back so that a test can act
 * while a request is under way.
 */
#include "core/api/api_client.h"
#include "core/api/api_exception.h"
#include "support/await.h"
#include "support/https_server.h"
#include "api_fixture.h"

#include <QNetworkAccessManager>
#include <QTcpServer>
#include <QtTest>

#include <atomic>
#include <future>
#include <thread>

using namespace vant;
using vant::test::HttpResponse;
using vant::test::HttpsTestServer;
using vant::test::awaitTask;

namespace {

// The failure a task ended with, as T; nothing when it ended otherwise (the test says how, and
// the caller's check of the result fails the test function, not the whole run).
template <typename T, typename R>
std::optional<T> failureOf(QCoro::Task<R> task)
{
    // An exception of another type is logged and yields nothing, as does a task that succeeds, so
    // a caller's QVERIFY on the result covers the type of the failure as well.
    try {
        awaitTask(std::move(task));
    } catch (const T& e) {
        return e;
    } catch (const std::exception& e) {
        qWarning("unexpected failure: %s", e.what());
        return std::nullopt;
    }
    qWarning("the request did not fail");
    return std::nullopt;
}

// Test data: each kind of request (a GET, a POST with and without a body), on a fresh
// connection and on one kept alive from an earlier request.
void addRequestKinds()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<bool>("withBody");
    QTest::addColumn<bool>("reusedConnection");
    // Three kinds on two connection states make six rows. The values after each name must follow
    // the order of the columns above.
    for (const bool reused : {false, true}) {
        const char* connection = reused ? "reused connection" : "fresh connection";
        QTest::addRow("POST without body, %s", connection) << QByteArray("POST") << false << reused;
        QTest::addRow("POST with body, %s", connection) << QByteArray("POST") << true << reused;
        QTest::addRow("GET, %s", connection) << QByteArray("GET") << false << reused;
    }
}

QCoro::Task<QJsonObject> sendOfKind(ApiClient& api, const QByteArray& method, bool withBody, const QString& path)
{
    if (method == "GET")
        return api.get(path);
    return api.post(path, withBody ? std::optional(QJsonObject{{"plan", "month"}}) : std::nullopt);
}

}  // namespace

class ApiClientTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<test::ApiFixture> _f;

private slots:
    // QtTest calls this before each data row too, so the recorded requests and the connection
    // count start from zero, and the token is again the one that the header checks expect.
    void init() { _f = std::make_unique<test::ApiFixture>(QStringLiteral("tok-123")); }
    void cleanup() { _f.reset(); }

    // The client takes a path below its base address: "/subscription" has to arrive as
    // "/api/v1/subscription".
    void getSendsJsonHeadersAndToken()
    {
        _f->server->route("GET", "/api/v1/subscription", HttpResponse::json(200, {{"active", true}}));
        const QJsonObject answer = awaitTask(_f->api.get(QStringLiteral("/subscription")));
        QCOMPARE(answer, (QJsonObject{{"active", true}}));

        const auto requests = _f->server->requests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].method, QByteArray("GET"));
        QCOMPARE(requests[0].target, QByteArray("/api/v1/subscription"));
        QCOMPARE(requests[0].header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(requests[0].header("Accept"), QByteArray("application/json"));
        QCOMPARE(requests[0].header("Authorization"), QByteArray("Bearer tok-123"));
        QVERIFY(requests[0].body.isEmpty());
    }

    void postSendsCompactUtf8Json()
    {
        _f->server->route("POST", "/api/v1/auth/login", HttpResponse::json(200, {}));
        // The values hold a quote that needs escaping and letters outside ASCII. QJsonObject keeps
        // its keys sorted, which makes the exact text below predictable.
        const QJsonObject body{{"login", QStringLiteral("Пётр")}, {"password", "p a\"s"}};
        // The last argument, false, asks for a request without the token, although the fixture has
        // set one.
        awaitTask(_f->api.post(QStringLiteral("/auth/login"), body, false));

        // value(0) gives a default request when none arrived, so the test fails in a comparison
        // rather than by reading past the end.
        const auto request = _f->server->requests().value(0);
        QCOMPARE(request.method, QByteArray("POST"));
        // Compact, non-ASCII as raw UTF-8 rather than \u escapes.
        QCOMPARE(request.body, QByteArray("{\"login\":\"Пётр\",\"password\":\"p a\\\"s\"}"));
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(request.header("Accept"), QByteArray("application/json"));
        QVERIFY2(!request.hasHeader("Authorization"), "a request without auth carries no token");
    }

    // Covers emptiness both ways: a POST without a body still states a length of 0 and a JSON
    // content type, and an empty answer reads as an empty object.
    void postWithoutBodySendsNothing()
    {
        _f->server->route("POST", "/api/v1/vpn/connect", HttpResponse::raw(200, {}));
        QCOMPARE(awaitTask(_f->api.post(QStringLiteral("/vpn/connect"))), QJsonObject());

        const auto request = _f->server->requests().value(0);
        QCOMPARE(request.header("Content-Length"), QByteArray("0"));
        QVERIFY(request.body.isEmpty());
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(request.header("Accept"), QByteArray("application/json"));
        QCOMPARE(request.header("Authorization"), QByteArray("Bearer tok-123"));
    }

    void missingTokenFailsBeforeTheNetwork_data()
    {
        QTest::addColumn<bool>("emptyToken");
        QTest::addColumn<bool>("usePost");
        QTest::newRow("no token, get") << false << false;
        QTest::newRow("no token, post") << false << true;
        QTest::newRow("empty token, get") << true << false;
        QTest::newRow("empty token, post") << true << true;
    }

    void missingTokenFailsBeforeTheNetwork()
    {
        QFETCH(bool, emptyToken);
        QFETCH(bool, usePost);
        if (emptyToken)
            _f->api.setToken(QString());
        else
            _f->api.clearToken();
        const auto e = usePost ? failureOf<ApiException>(_f->api.post(QStringLiteral("/vpn/connect")))
                               : failureOf<ApiException>(_f->api.get(QStringLiteral("/subscription")));
        QVERIFY(e);
        QCOMPARE(e->message(), QStringLiteral("Not authenticated"));
        // The client makes this 401 itself; no answer from the server is behind it, hence no body
        // either.
        QCOMPARE(e->statusCode(), std::optional<int>(401));
        QVERIFY(!e->body());
        // Lets queued work run, so that a connection started in spite of the failure would be
        // counted.
        test::processEvents();
        QCOMPARE(_f->server->connectionCount(), 0);
        QVERIFY(_f->server->requests().isEmpty());
    }

    // Statuses such as 201 and 204 count as success too. An answer that is valid JSON but no
    // object, or that has no body, reads as an empty object.
    void successAnswers_data()
    {
        QTest::addColumn<HttpResponse>("answer");
        QTest::addColumn<QJsonObject>("expected");
        QTest::newRow("object") << HttpResponse::json(201, {{"a", 1}}) << QJsonObject{{"a", 1}};
        QTest::newRow("empty body") << HttpResponse::raw(200, {}, "application/json") << QJsonObject();
        QTest::newRow("no content") << HttpResponse::raw(204, {}) << QJsonObject();
        QTest::newRow("array") << HttpResponse::raw(200, "[1,2]", "application/json") << QJsonObject();
        QTest::newRow("top-level text") << HttpResponse::raw(200, "\"ok\"", "application/json") << QJsonObject();
        QTest::newRow("null") << HttpResponse::raw(200, "null", "application/json") << QJsonObject();
    }

    void successAnswers()
    {
        QFETCH(HttpResponse, answer);
        QFETCH(QJsonObject, expected);
        _f->server->route("GET", "/api/v1/x", answer);
        const ApiResponse response = awaitTask(_f->api.getWithStatus(QStringLiteral("/x")));
        QCOMPARE(response.statusCode, answer.status);
        QCOMPARE(response.json(), expected);
    }

    // The message follows the "error" value: text is used as it is, and another non-null value as
    // its JSON text. Without such a value the message is a general one with the status code.
    // `hasBody` is true just for a body that is a JSON object, so an array or a bare text counts
    // as no body.
    void errorAnswers_data()
    {
        QTest::addColumn<HttpResponse>("answer");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("hasBody");

        QTest::newRow("error text")
            << HttpResponse::json(400, {{"error", QStringLiteral("Неверный пароль")}})
            << QStringLiteral("Неверный пароль") << true;
        QTest::newRow("empty body") << HttpResponse::raw(404, {}) << QStringLiteral("Сервер не выполнил запрос (код 404)") << false;
        QTest::newRow("null error") << HttpResponse::raw(500, R"({"error":null})", "application/json")
                                    << QStringLiteral("Сервер не выполнил запрос (код 500)") << true;
        QTest::newRow("no error key") << HttpResponse::json(401, {{"detail", "x"}})
                                      << QStringLiteral("Сервер не выполнил запрос (код 401)") << true;
        QTest::newRow("error object") << HttpResponse::raw(409, R"({"error":{"code":"busy"}})", "application/json")
                                      << QStringLiteral(R"({"code":"busy"})") << true;
        QTest::newRow("error integer") << HttpResponse::raw(422, R"({"error":12})", "application/json")
                                       << QStringLiteral("12") << true;
        // The number keeps the form in which it was sent, 5.0 and not 5.
        QTest::newRow("error float") << HttpResponse::raw(422, R"({"error":5.0})", "application/json")
                                     << QStringLiteral("5.0") << true;
        QTest::newRow("error bool") << HttpResponse::raw(422, R"({"error":false})", "application/json")
                                    << QStringLiteral("false") << true;
        QTest::newRow("array body") << HttpResponse::raw(500, "[\"x\"]", "application/json")
                                    << QStringLiteral("Сервер не выполнил запрос (код 500)") << false;
        QTest::newRow("text body") << HttpResponse::raw(503, "\"down\"", "application/json")
                                   << QStringLiteral("Сервер не выполнил запрос (код 503)") << false;
        HttpResponse redirect = HttpResponse::raw(302, {});
        redirect.headers.append(qMakePair(QByteArray("Location"), QByteArray("/api/v1/elsewhere")));
        QTest::newRow("redirect is not followed") << redirect << QStringLiteral("Сервер не выполнил запрос (код 302)") << false;
    }

    void errorAnswers()
    {
        QFETCH(HttpResponse, answer);
        QFETCH(QString, message);
        QFETCH(bool, hasBody);
        _f->server->route("GET", "/api/v1/x", answer);
        // The redirect's target would answer with success, so following it would show up twice: as
        // a missing failure here and as a second request in the count at the end.
        _f->server->route("GET", "/api/v1/elsewhere", HttpResponse::json(200, {}));
        const auto e = failureOf<ApiException>(_f->api.get(QStringLiteral("/x")));
        QVERIFY(e);
        QCOMPARE(e->message(), message);
        QCOMPARE(e->description(), message);
        QCOMPARE(e->statusCode(), std::optional<int>(answer.status));
        QCOMPARE(e->body().has_value(), hasBody);
        if (hasBody)
            QCOMPARE(QJsonDocument(*e->body()).toJson(QJsonDocument::Compact),
                     QJsonDocument::fromJson(answer.body).toJson(QJsonDocument::Compact));
        QCOMPARE(_f->server->requests().size(), 1);
    }

    void charsets_data()
    {
        QTest::addColumn<QByteArray>("contentType");  // empty: no header
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("expected");  // null: decoding failure

        const QByteArray utf8 = R"({"v":"é"})";      // é as two UTF-8 bytes
        const QByteArray latin1 = "{\"v\":\"\xe9\"}";  // é as one byte
        const QString e = QStringLiteral("é");
        // The two UTF-8 bytes of é, C3 and A9, read one by one as Latin-1 give Ã and ©, so the
        // rows that expect this text prove that Latin-1 was used.
        const QString mojibake = QStringLiteral("Ã©");

        QTest::newRow("json defaults to UTF-8") << QByteArray("application/json") << utf8 << e;
        QTest::newRow("charset utf-8") << QByteArray("application/json; charset=utf-8") << utf8 << e;
        // Charset names match without regard to case, and quotes around them are dropped.
        QTest::newRow("quoted, upper case") << QByteArray("application/json;charset=\"UTF-8\"") << utf8 << e;
        QTest::newRow("alias csUTF8") << QByteArray("text/plain; charset=csUTF8") << utf8 << e;
        QTest::newRow("charset latin-1") << QByteArray("application/json; charset=ISO-8859-1") << latin1 << e;
        QTest::newRow("alias latin1") << QByteArray("application/json; charset=latin1") << latin1 << e;
        QTest::newRow("alias l1") << QByteArray("application/json; charset=L1") << latin1 << e;
        QTest::newRow("us-ascii") << QByteArray("application/json; charset=US-ASCII") << QByteArray(R"({"v":"a"})") << QStringLiteral("a");
        // With no charset given, application/json means UTF-8, while text/plain or a missing type
        // means Latin-1. A charset that is not known means Latin-1 even for JSON.
        QTest::newRow("other type is latin-1") << QByteArray("text/plain") << utf8 << mojibake;
        QTest::newRow("no content type is latin-1") << QByteArray() << utf8 << mojibake;
        QTest::newRow("unknown charset is latin-1") << QByteArray("application/json; charset=koi8-r") << utf8 << mojibake;

        // These rows must fail rather than come back with replacement characters. QString() is
        // null, unlike an empty literal, and that is how charsets() tells them apart from the rows
        // that succeed.
        QTest::newRow("invalid UTF-8 byte") << QByteArray("application/json") << latin1 << QString();
        // C0 AF spells "/" in two bytes where one is enough, which UTF-8 forbids.
        QTest::newRow("overlong UTF-8") << QByteArray("application/json") << QByteArray("{\"v\":\"\xc0\xaf\"}") << QString();
        // D0 opens a two-byte sequence, and the text ends there.
        QTest::newRow("truncated UTF-8") << QByteArray("application/json") << QByteArray("{\"v\":\"\xd0") << QString();
        // ED A0 80 would be U+D800, one half of a surrogate pair and no character of its own.
        QTest::newRow("UTF-8 surrogate") << QByteArray("application/json") << QByteArray("{\"v\":\"\xed\xa0\x80\"}") << QString();
        QTest::newRow("high byte in US-ASCII") << QByteArray("application/json; charset=us-ascii") << latin1 << QString();
        QTest::newRow("high byte in alias ibm367") << QByteArray("application/json; charset=IBM367") << latin1 << QString();
    }

    void charsets()
    {
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, expected);
        _f->server->route("GET", "/api/v1/x", HttpResponse::raw(200, bytes, contentType));
        if (expected.isNull()) {
            QVERIFY(failureOf<DecodingException>(_f->api.get(QStringLiteral("/x"))));
            return;
        }
        const QJsonObject answer = awaitTask(_f->api.get(QStringLiteral("/x")));
        QCOMPARE(answer.value("v").toString(), expected);
    }

    void malformedAnswersAreDecodingFailures_data()
    {
        // An unreadable body outweighs the status: even with 400, 502 or 503 the failure is a
        // DecodingException and not an ApiException.
        QTest::addColumn<HttpResponse>("answer");
        QTest::newRow("html page, success") << HttpResponse::raw(200, "<html>ok</html>", "text/html");
        QTest::newRow("html page, error status")
            << HttpResponse::raw(502, "<html><body>Bad gateway</body></html>", "text/html");
        QTest::newRow("truncated json") << HttpResponse::raw(200, R"({"a":)", "application/json");
        QTest::newRow("trailing garbage") << HttpResponse::raw(400, R"({"error":"x"} x)", "application/json");
        // Two spaces are not the same as an empty body, which successAnswers() accepts.
        QTest::newRow("blank body") << HttpResponse::raw(200, "  ", "application/json");
        // 1e400 is beyond the range of a double, which ends at about 1.8e308, so the value could
        // not be kept.
        QTest::newRow("number out of range") << HttpResponse::raw(200, R"({"active":1e400})", "application/json");
        QTest::newRow("number out of range, error status")
            << HttpResponse::raw(503, R"({"error":"x","retry":-1e400})", "application/json");
    }

    void malformedAnswersAreDecodingFailures()
    {
        QFETCH(HttpResponse, answer);
        _f->server->route("GET", "/api/v1/x", answer);
        const auto e = failureOf<DecodingException>(_f->api.get(QStringLiteral("/x")));
        QVERIFY(e);
        QCOMPARE(e->description(), failureText::unreadableAnswer());
    }

    // Each limit ends a request that takes too long with the time-out text.
    void timeLimits_data()
    {
        QTest::addColumn<bool>("answersTls");
        QTest::newRow("server accepts but never sets up TLS") << false;
        QTest::newRow("server never answers the request") << true;
    }

    void timeLimits()
    {
        QFETCH(bool, answersTls);
        QTcpServer silent;  // accepts connections and says nothing
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        QUrl address = _f->server->baseUrl();
        // The first row aims at the silent server, where the TCP connection opens but the
        // handshake gets no reply. The second row keeps the real server, which sets up TLS and
        // then holds its answer.
        if (!answersTls)
            address.setPort(silent.serverPort());
        else
            _f->server->hold();
        _f->server->route("GET", "/api/v1/x", HttpResponse::json(200, {}));
        // The limit under test is 150 ms and the other one far longer, so that it cannot be the
        // one that fires. In the first row the short one is the connection limit, in the second
        // the total limit.
        _f->api.setLimits({.connect = std::chrono::milliseconds(answersTls ? 10000 : 150),
                           .total = std::chrono::milliseconds(answersTls ? 150 : 60000)});
        ApiClient api(&_f->http, address, HttpsTestServer::sslConfiguration());
        api.setToken(QStringLiteral("tok"));
        api.setLimits(_f->api.limits());
        const auto e = failureOf<TransportException>(api.get(QStringLiteral("/x")));
        QVERIFY(e);
        QVERIFY(e->isTimeout());
        QCOMPARE(e->description(), failureText::timeout());
        _f->server->release();
    }

    // The connection limit covers reaching the server only: once the request is out, the
    // answer may take up to the total limit, whatever the request.
    void slowAnswerWithinTheTotalLimit_data()
    {
        addRequestKinds();
    }

    void slowAnswerWithinTheTotalLimit()
    {
        QFETCH(QByteArray, method);
        QFETCH(bool, withBody);
        QFETCH(bool, reusedConnection);
        // Long enough for a TLS handshake on a loaded machine under the sanitizers: the limit
        // must not run out before the request is out, only while its answer is awaited.
        constexpr auto connectLimit = std::chrono::milliseconds(250);
        _f->server->route("GET", "/api/v1/before", HttpResponse::json(200, {}));
        // This request runs before the short limit is set, and it leaves an open connection for
        // the one that is measured.
        if (reusedConnection)
            awaitTask(_f->api.get(QStringLiteral("/before")));
        _f->api.setLimits({.connect = connectLimit, .total = std::chrono::seconds(20)});
        _f->server->route(method, "/api/v1/payment/create", HttpResponse::json(200, {{"ok", true}}));
        _f->server->hold();
        auto task = sendOfKind(_f->api, method, withBody, QStringLiteral("/payment/create"));
        // Once the request is held it has reached the server, so the wait that follows falls
        // wholly into the time allowed for the answer.
        QVERIFY(test::spinUntil([this] { return _f->server->heldCount() == 1; }));
        // The server thinks for longer than the connection limit before it answers.
        QTest::qWait(int(connectLimit.count()) * 2);
        _f->server->release();
        // Without the catch, a request given up early would throw out of the test function instead
        // of failing this row with its reason.
        try {
            QCOMPARE(awaitTask(std::move(task)), (QJsonObject{{"ok", true}}));
        } catch (const std::exception& e) {
            QFAIL(qPrintable(QStringLiteral("the slow answer was given up: %1").arg(QString::fromUtf8(e.what()))));
        }
        QCOMPARE(_f->server->requests("POST", "/api/v1/payment/create").size() +
                     _f->server->requests("GET", "/api/v1/payment/create").size(),
                 1);
        // A single connection shows that the reused rows did take the one already open and that no
        // row opened a second.
        QCOMPARE(_f->server->connectionCount(), 1);
    }

    void transportFailuresReadAsPlainRussian()
    {
        // The user's text depends on the error code and not on the message "x". A refused
        // connection and an unknown host share one text.
        QCOMPARE(TransportException(QNetworkReply::ConnectionRefusedError, "x").description(),
                 failureText::noConnection());
        QCOMPARE(TransportException(QNetworkReply::HostNotFoundError, "x").description(), failureText::noConnection());
        QCOMPARE(TransportException(QNetworkReply::SslHandshakeFailedError, "x").description(), failureText::tls());
        QCOMPARE(TransportException(QNetworkReply::TimeoutError, "x").description(), failureText::timeout());
    }

    void decodingFailureTextLeavesTheAnswerOut()
    {
        // The JSON lacks its closing brace, so decoding fails with the token already in the text.
        // A description that quoted the answer would repeat the token.
        _f->server->route("POST", "/api/v1/auth/login",
                       HttpResponse::raw(200, R"({"access_token":"secret-token-value")", "application/json"));
        const auto e = failureOf<DecodingException>(
            _f->api.post(QStringLiteral("/auth/login"), QJsonObject{{"login", "a"}}, false));
        QVERIFY(e);
        QVERIFY2(!e->description().contains(QStringLiteral("secret")), qPrintable(e->description()));
    }

    void untrustedServerIsATransportFailure()
    {
        _f->server->route("GET", "/api/v1/x", HttpResponse::json(200, {}));
        QNetworkAccessManager fresh;
        // With the default configuration in place of the test server's own, the server's
        // certificate is not accepted and the handshake fails. A request goes out after the
        // handshake, hence none is recorded.
        ApiClient api(&fresh, _f->server->baseUrl(), QSslConfiguration::defaultConfiguration());
        api.setToken(QStringLiteral("tok"));
        const auto e = failureOf<TransportException>(api.get(QStringLiteral("/x")));
        QVERIFY(e);
        QCOMPARE(e->error(), QNetworkReply::SslHandshakeFailedError);
        QCOMPARE(e->description(), failureText::tls());
        QVERIFY(_f->server->requests().isEmpty());
    }

    void droppedConnectionIsATransportFailure()
    {
        _f->server->route("GET", "/api/v1/x", HttpResponse::drop());
        const auto e = failureOf<TransportException>(_f->api.get(QStringLiteral("/x")));
        QVERIFY(e);
        QCOMPARE(e->error(), QNetworkReply::RemoteHostClosedError);
    }

    // A connection that closes before any answer fails the request: nothing is sent again
    // behind the user's back (a backend that processed the first one would charge twice),
    // neither on a fresh connection nor on one kept from an earlier request.
    void closedBeforeAnswerIsSentOnce_data()
    {
        addRequestKinds();
    }

    void closedBeforeAnswerIsSentOnce()
    {
        QFETCH(QByteArray, method);
        QFETCH(bool, withBody);
        QFETCH(bool, reusedConnection);
        _f->server->route("GET", "/api/v1/before", HttpResponse::json(200, {}));
        // The drop stands for a server that took the order and broke off before answering, where
        // the client cannot know whether it was carried out.
        _f->server->route(method, "/api/v1/payment/create", HttpResponse::drop());
        if (reusedConnection) {
            awaitTask(_f->api.get(QStringLiteral("/before")));
            _f->server->clearRequests();
        }
        auto task = sendOfKind(_f->api, method, withBody, QStringLiteral("/payment/create"));
        const auto e = failureOf<TransportException>(std::move(task));
        QVERIFY(e);
        QCOMPARE(e->description(), failureText::noConnection());
        // Any resend would have come before the failure is reported.
        QCOMPARE(_f->server->requests(method, "/api/v1/payment/create").size(), 1);
        // clearRequests() leaves the connection count alone, so in the reused rows this 1 is the
        // connection opened for "/before".
        QCOMPARE(_f->server->connectionCount(), 1);
    }

    void transferBrokenAfterTheStatusIsATransportFailure()
    {
        // The status line came, the promised body did not: not an answer to decode.
        HttpResponse broken = HttpResponse::raw(200, R"({"a":)", "application/json");
        // 64 bytes are promised and 5 are sent before the connection closes. The cut body is
        // invalid JSON as well, so a client that went on to decode it would end with a
        // DecodingException instead.
        broken.headers.append(qMakePair(QByteArray("Content-Length"), QByteArray("64")));
        broken.closeAfterAnswer = true;
        _f->server->route("GET", "/api/v1/x", broken);
        const auto e = failureOf<TransportException>(_f->api.get(QStringLiteral("/x")));
        QVERIFY(e);
        QCOMPARE(e->error(), QNetworkReply::RemoteHostClosedError);
    }

    void refusedConnectionIsATransportFailure()
    {
        // The address has to be read while the server still exists, as destroying the server is
        // what frees the port.
        const QUrl address = _f->server->baseUrl();
        _f->server.reset();  // nothing listens on that port any more
        ApiClient api(&_f->http, address, HttpsTestServer::sslConfiguration());
        api.setToken(QStringLiteral("tok"));
        const auto e = failureOf<TransportException>(api.get(QStringLiteral("/x")));
        QVERIFY(e);
        QCOMPARE(e->error(), QNetworkReply::ConnectionRefusedError);
    }

    void tokenIsReadWhenARequestIsBuilt()
    {
        _f->server->route("GET", "/api/v1/x", HttpResponse::json(200, {}));
        awaitTask(_f->api.get(QStringLiteral("/x")));
        // The change comes between two requests on one connection, so the second header shows that
        // the token belongs to the request and not to the connection.
        _f->api.setToken(QStringLiteral("next"));
        awaitTask(_f->api.get(QStringLiteral("/x")));
        const auto requests = _f->server->requests();
        QCOMPARE(requests[0].header("Authorization"), QByteArray("Bearer tok-123"));
        QCOMPARE(requests[1].header("Authorization"), QByteArray("Bearer next"));
        QCOMPARE(_f->server->connectionCount(), 1);  // the connection is kept alive and reused
    }

    // A warm-up opens the connection that the next request takes (not one of its own), and
    // opens no second one while that connection is open.
    void warmUpOpensTheConnectionTheRequestsTake()
    {
        _f->server->route("GET", "/api/v1/x", HttpResponse::json(200, {}));
        // The manager reports the end of a warm-up through the same signal as that of a request,
        // which gives the test something to wait for.
        QSignalSpy warmed(&_f->http, &QNetworkAccessManager::finished);
        _f->api.warmUp();
        QVERIFY(test::spinUntil([&] { return warmed.size() == 1; }));
        QCOMPARE(_f->server->connectionCount(), 1);
        awaitTask(_f->api.get(QStringLiteral("/x")));
        QCOMPARE(_f->server->connectionCount(), 1);

        _f->api.warmUp();
        // Three by now: the first warm-up, the request and the second warm-up.
        QVERIFY(test::spinUntil([&] { return warmed.size() == 3; }));
        awaitTask(_f->api.get(QStringLiteral("/x")));
        QCOMPARE(_f->server->connectionCount(), 1);
        QCOMPARE(_f->server->requests("GET", "/api/v1/x").size(), 2);
    }

    // A TLS configuration made when first needed: not at construction, once, on a worker; a
    // warm-up made before it is ready still opens the connection the request takes.
    void tlsConfigurationMadeOnFirstNeed_data()
    {
        QTest::addColumn<bool>("warmUpFirst");
        QTest::newRow("warm-up, then a request") << true;
        QTest::newRow("a request alone") << false;
    }

    void tlsConfigurationMadeOnFirstNeed()
    {
        QFETCH(bool, warmUpFirst);
        _f->server->route("GET", "/api/v1/x", HttpResponse::json(200, {}));
        // Atomic because the factory runs on a worker thread while this thread reads the values.
        // They are declared before the client, whose factory refers to them, and so outlive it.
        std::atomic_int made{0};
        std::atomic_bool onThisThread{false};
        const auto caller = std::this_thread::get_id();
        QNetworkAccessManager http;
        ApiClient api(&http, _f->server->baseUrl(), [&] {
            ++made;
            onThisThread = std::this_thread::get_id() == caller;
            return HttpsTestServer::sslConfiguration();
        });
        api.setToken(QStringLiteral("t"));
        // Runs whatever the constructor may have queued, so that the zero below does not just mean
        // "not yet".
        test::processEvents();
        QCOMPARE(made.load(), 0);

        if (warmUpFirst) {
            QSignalSpy warmed(&http, &QNetworkAccessManager::finished);
            api.warmUp();
            QVERIFY(test::spinUntil([&] { return warmed.size() == 1; }));
            QCOMPARE(_f->server->connectionCount(), 1);
        }
        // Two requests, so that a configuration made anew for each one would raise the count to 2.
        awaitTask(api.get(QStringLiteral("/x")));
        awaitTask(api.get(QStringLiteral("/x")));
        QCOMPARE(made.load(), 1);
        QVERIFY(!onThisThread.load());
        QCOMPARE(_f->server->connectionCount(), 1);
        QCOMPARE(_f->server->requests("GET", "/api/v1/x").size(), 2);
    }

    // A warm-up still waiting for its configuration when the client is closed opens nothing.
    void warmUpAfterDisposeOpensNothing()
    {
        // Keeps the factory waiting until the test lets go, which makes sure that dispose() comes
        // while the configuration is not ready yet.
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        QNetworkAccessManager http;
        ApiClient api(&http, _f->server->baseUrl(), [released] {
            released.wait();
            return HttpsTestServer::sslConfiguration();
        });
        QSignalSpy opened(&http, &QNetworkAccessManager::finished);
        // The order is the point of the test: warm up, close the client, and then let the
        // configuration finish.
        api.warmUp();
        api.dispose();
        release.set_value();
        // Time enough for a connection to the local server to be seen, were one opened.
        QVERIFY(!test::spinUntil([this] { return _f->server->connectionCount() > 0; }, std::chrono::milliseconds(300)));
        QCOMPARE(opened.size(), 0);
    }

    void disposeEndsRequestsUnderWay()
    {
        _f->server->route("GET", "/api/v1/x", HttpResponse::json(200, {}));
        _f->server->hold();
        auto pending = _f->api.get(QStringLiteral("/x"));
        // The request has to be at the server and unanswered when dispose() comes, or the test
        // would cover one that was not sent yet.
        QVERIFY(test::spinUntil([this] { return _f->server->heldCount() == 1; }));
        _f->api.dispose();
        QVERIFY(_f->api.isDisposed());
        // An aborted request still finishes its task, with an exception, so whoever awaits it is
        // not left hanging.
        QVERIFY(failureOf<TransportException>(std::move(pending)));

        _f->server->release();
        _f->server->clearRequests();
        // A disposed client refuses a new request with the same type of failure, before it reaches
        // the server.
        QVERIFY(failureOf<TransportException>(_f->api.post(QStringLiteral("/vpn/connect"))));
        test::processEvents();
        QVERIFY(_f->server->requests().isEmpty());
    }
};

// The tests need an event loop for the network but no GUI. The moc file is included because the
// Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(ApiClientTest)
#include "api_client_test.moc"
