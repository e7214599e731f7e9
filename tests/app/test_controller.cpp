/*
 * Drives the application controller and the app root through start-up, sign-in, payment, tunnel
 * and sign-out, against a local HTTPS test server and a scripted tunnel plug-in. A typical test
 * scripts the backend's routes and the plug-in's stages, awaits one controller operation, then
 * compares what reached the server, what reached the plug-in, what is stored and which
 * notifications were recorded. The harness's sign-in and connect helpers clear their own traffic
 * from those logs, so the counts that follow belong to the step under test. Two tests build the
 * whole app root instead, because they look at its router or at its destruction. Work that runs in
 * the background is observed by spinning the event loop until a condition holds.
 */
#include "controller_harness.h"

#include "app/zavo_app.h"
#include "core/api/api_exception.h"

#include <QCoro/QCoroSignal>
#include <QScopeGuard>

#include <QTest>

using namespace vant;
using namespace vant::test;


// Qt Test calls the private slots as test functions, and a slot whose name ends in _data fills the
// table for the slot of the same name without the suffix. A slot builds its own server, store and
// controller, so no state passes from one test to the next and a new test may stand anywhere in
// the list.
class ControllerTest : public QObject {
    Q_OBJECT

private slots:
    // Start-up
    void firstStartEndsReadyWithoutSession();
    // Runs ahead of the test it is named after, which is then called once per row. Renaming one of
    // the pair without the other breaks the link, and QFETCH then finds no data.
    void startGoesToItsPaneBeforeTheHelperAnswers_data();
    void startGoesToItsPaneBeforeTheHelperAnswers();
    void storedSessionValidation_data();
    void storedSessionValidation();
    void partialSessionIsNoSession();
    void failingPluginInitializeStillEndsReady();
    void tunnelLeftUpIsTakenOver();

    // Sign-in and registration
    void signInSendsCredentialsThenFetchesSubscription_data();
    void signInSendsCredentialsThenFetchesSubscription();
    void rejectedSignInLeavesNothingBehind();
    void signInWhoseSubscriptionFailsStaysSignedIn();

    // Subscription actions
    void purchaseTakesTheFollowingSubscription();
    void failedPurchaseKeepsSubscription();
    void cancelAutoRenewRefreshesAndNotifiesTwiceAfterBusy();
    void failedCancelClearsBusy();

    // Tunnel
    void connectWithoutActiveSubscriptionIsRefusedFirst_data();
    void connectWithoutActiveSubscriptionIsRefusedFirst();
    void toggleConnects();
    void connectFailuresPassThroughAndClearBusy_data();
    void connectFailuresPassThroughAndClearBusy();
    void toggleWithTunnelUpDisconnectsWhateverSubscription();
    void failedStopIsSwallowedAndSkipsBackend();
    void togglesAreDroppedWhileBusyOrRunning();
    void toggleOnATakenOverConnectingTunnelStopsIt();
    void shouldDisconnectVpnFollowsThePlugin();

    // Sign-out and onboarding
    void logoutWithTunnelUpStopsItBeforeForgettingTheSession();
    void completeOnboardingPersists();

    // What the user is told, and what runs in the background
    void subscriptionIsReadAgainWhileTheWindowIsShown();
    void hiddenWindowWaitsForItsShowing();
    void backgroundReadRejectedSignsOut();
    void paymentIsAnnouncedOnlyOnceActive_data();
    void paymentIsAnnouncedOnlyOnceActive();
    void missingHelperFailsBeforeTheBackendHears();
    void tunnelLostOutsideIsAnnouncedAndTheNextPressConnects();
    void pressOnDisconnectWithTheTunnelGoneNeverConnects();
    void retryReadsNowWhileTheBackgroundReadWaits();
    void failedDisconnectIsAnnounced();

    // Ownership of what is under way
    void destroyingTheAppRootMidOperation_data();
    void destroyingTheAppRootMidOperation();
};

namespace {

using namespace std::chrono_literals;

// A pause that ends only when `gate` fires.
QCoro::Task<void> untilGateOpens(Interrupt& gate, int& pauses)
{
    // Counted before suspending, so a test that sees the counter rise knows that the code under
    // test has reached its pause. The requested duration plays no part here.
    ++pauses;
    // Waits for the next emission of the signal. A pause that begins after the gate has fired is
    // therefore not released by that earlier firing.
    co_await qCoro(&gate, &Interrupt::fired);
}

// Runs `task` to its end in the background, keeping what it ended with.
QCoro::Task<void> keepOutcome(QCoro::Task<void> task, bool& ended, std::exception_ptr& failure)
{
    // The task is a by-value parameter, so this coroutine's frame owns it while it runs. The two
    // results are references: the caller's variables must outlive the operation. Catching here
    // also keeps an exception from being lost when nobody awaits the returned task.
    try {
        co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
    // Reached after success and after failure alike. A caller tells the two apart by `failure`,
    // which stays null when the task ended normally.
    ended = true;
}

}  // namespace

// ---------------------------------------------------------------- start-up

void ControllerTest::firstStartEndsReadyWithoutSession()
{
    ControllerHarness h;
    // The stage poll is answered with a null QVariant instead of a stage name, and start-up still
    // has to end ready.
    h.tunnel->script("stage", {QVariant()});
    QCOMPARE(h.controller.bootstrapState(), AppBootstrapState::loading);

    awaitTask(h.controller.bootstrap());

    QCOMPARE(h.controller.bootstrapState(), AppBootstrapState::ready);
    QCOMPARE(toString(h.controller.bootstrapState()), QStringLiteral("AppBootstrapState.ready"));
    QVERIFY(!h.controller.onboardingDone());
    QVERIFY(!h.controller.isSignedIn());
    QVERIFY(h.server.requests().isEmpty());
    // The plug-in was prepared for our interface and polled once.
    QCOMPARE(h.tunnel->methods(), (QStringList{"initialize", "stage"}));
    // The arguments travel as a variant map, so the keys checked below are part of the contract
    // with the plug-in: a key renamed in the service would show up here as an empty string.
    const QVariantMap init = h.tunnel->calls("initialize").first().arguments.toMap();
    QCOMPARE(init.value("localizedDescription").toString(), QStringLiteral("zavo0"));
    QCOMPARE(init.value("vpnName").toString(), QStringLiteral("VANT"));
    // Screens see "loading", then everything at once with "ready".
    QCOMPARE(h.notifications.size(), 2);
    QVERIFY(!h.notifications.first().ready);
    QVERIFY(h.notifications.last().ready);
}

// The two stored facts select the pane, and onboarding takes precedence: with onboarding not done,
// a kept session still leads to "/onboarding". Once it is done, the session decides between
// "/auth" and "/home". The last two columns agree in these rows, which means that becoming ready
// moves the router nowhere.
void ControllerTest::startGoesToItsPaneBeforeTheHelperAnswers_data()
{
    QTest::addColumn<bool>("onboardingDone");
    QTest::addColumn<bool>("sessionStored");
    QTest::addColumn<QString>("pane");
    QTest::addColumn<QString>("paneWhenReady");

    QTest::newRow("first start") << false << false << "/onboarding" << "/onboarding";
    QTest::newRow("first start with a session kept") << false << true << "/onboarding" << "/onboarding";
    QTest::newRow("no stored session") << true << false << "/auth" << "/auth";
    QTest::newRow("stored session") << true << true << "/home" << "/home";
}

// The app root as the process builds it, with the tunnel helper not answering yet: the
// router stands on the start-up's pane from the start (no pane is built for another location
// and thrown away), the secure store and the backend are asked meanwhile, in their order, and
// the start-up ends once the helper has answered too.
void ControllerTest::startGoesToItsPaneBeforeTheHelperAnswers()
{
    QFETCH(bool, onboardingDone);
    QFETCH(bool, sessionStored);
    QFETCH(QString, pane);
    QFETCH(QString, paneWhenReady);

    HttpsTestServer server;
    server.route("GET", "/api/v1/subscription", HttpResponse::json(200, subscriptionAnswer(true)));
    auto tunnel = FakeTunnel::create();
    TunnelPlugin plugin = tunnel->plugin();
    tunnel->script("stage", {"disconnected"});
    // Keeps the initialise call unanswered until it is released further down. The checks in
    // between therefore run with start-up necessarily unfinished.
    tunnel->hold("initialize");
    QTemporaryDir dir;
    auto store = std::make_shared<MemorySecureStore>();
    auto storage = std::make_unique<SessionStorage>(store, dir.filePath(QStringLiteral("preferences.ini")));
    // Preferences and session have to be written before the app root is built, because the storage
    // object is moved into its options and the root reads it at once.
    if (onboardingDone)
        awaitTask(storage->setOnboardingDone());
    if (sessionStored)
        awaitTask(storage->saveSession(QStringLiteral("alice"), QStringLiteral("tok"), QStringLiteral("7")));

    QStringList visited;  // every location of the router, from its first
    ZavoApp::Options options;
    options.baseUrl = server.baseUrl();
    options.ssl = HttpsTestServer::sslConfiguration();
    options.storage = std::move(storage);
    options.tunnelPlugin = &plugin;
    auto app = std::make_unique<ZavoApp>(std::move(options));
    AppController* controller = app->controller();
    Router* router = app->router();
    // Read right after construction, with no event loop turn in between, and recorded before the
    // signal is connected. Together with the connection below, `visited` then holds the initial
    // location and each later change.
    visited.append(router->location());
    QObject::connect(router, &Router::locationChanged, [&] { visited.append(router->location()); });

    QCOMPARE(router->location(), pane);
    QVERIFY(controller->startRouteKnown());
    QVERIFY(!controller->isReady());
    // The stage has not been polled yet: that call follows the answer to "initialize", so only one
    // method name may be logged at this point.
    QCOMPARE(tunnel->methods(), QStringList{"initialize"});

    // The backend hears the stored session's check while the helper has not answered.
    const bool asksBackend = sessionStored;
    // With a session there is a request to wait for. Without one there is nothing to wait for, so
    // the event loop is simply run for a while, giving an unwanted request the chance to appear
    // before the checks below.
    if (asksBackend)
        QVERIFY(spinUntil([&] { return !server.requests().isEmpty(); }));
    else
        processEvents(20);
    QVERIFY(!controller->isReady());
    QCOMPARE(tunnel->pending("initialize"), 1);

    // Releasing the answer lets start-up go on to its stage poll and end. The method list checked
    // next proves the order as well as the absence of a second initialise.
    tunnel->release("initialize");
    QVERIFY(spinUntil([&] { return controller->isReady(); }));
    QCOMPARE(tunnel->methods(), (QStringList{"initialize", "stage"}));
    QStringList paths;
    for (const HttpRequest& request : server.requests())
        paths.append(QString::fromLatin1(request.path()));
    // A kept session is checked with the backend even when onboarding is still to be done. In that
    // row the path list has one entry and the controller is signed in, although the pane remains
    // "/onboarding".
    QCOMPARE(paths, asksBackend ? QStringList{"/api/v1/subscription"} : QStringList{});
    QCOMPARE(router->location(), paneWhenReady);
    // Catches a detour that the final location alone would hide: going from "/home" to "/auth" and
    // back would leave three entries here instead of one.
    QCOMPARE(visited, (QStringList{pane}));
    QCOMPARE(controller->isSignedIn(), asksBackend);
    // A returning user's connection is opened at the start (its first request does not wait
    // for the TLS set-up); a first start's onboarding needs no network.
    if (onboardingDone)
        QVERIFY(spinUntil([&] { return server.connectionCount() >= 1; }));
    else
        QCOMPARE(server.connectionCount(), asksBackend ? 1 : 0);
}

void ControllerTest::storedSessionValidation_data()
{
    // The answer is what the backend gives to the check of the stored token. `signedIn` and
    // `unknown` are separate outcomes: a failed check keeps the session but leaves the
    // subscription unknown, while a rejected token ends the session and leaves nothing to be
    // unknown about.
    QTest::addColumn<HttpResponse>("answer");
    QTest::addColumn<bool>("signedIn");
    QTest::addColumn<bool>("unknown");  // the home pane says the subscription could not be loaded

    // Only the backend's word that the session is invalid signs out.
    QTest::newRow("accepted") << HttpResponse::json(200, subscriptionAnswer(true)) << true << false;
    // 401 and 403 both end the session. The other failures in this table say nothing about the
    // token, so a 503, a 429, an unreadable body or a dropped connection must not cost the user a
    // sign-in.
    QTest::newRow("token rejected") << HttpResponse::json(401, {{"error", "expired"}}) << false << false;
    QTest::newRow("token forbidden") << HttpResponse::json(403, {{"error", "blocked"}}) << false << false;
    QTest::newRow("server error") << HttpResponse::raw(503, {}) << true << true;
    QTest::newRow("server error with a text") << HttpResponse::json(503, {{"error", "maintenance"}}) << true << true;
    QTest::newRow("too many requests") << HttpResponse::json(429, {}) << true << true;
    QTest::newRow("HTML error page") << HttpResponse::raw(500, "<html>oops</html>", "text/html") << true << true;
    // A success status is not enough: the body is cut off in the middle of the object. It has to
    // count as a failed read and not as an inactive subscription.
    QTest::newRow("malformed JSON") << HttpResponse::raw(200, "{\"active\":", "application/json") << true << true;
    QTest::newRow("backend unreachable") << HttpResponse::drop() << true << true;
}

void ControllerTest::storedSessionValidation()
{
    QFETCH(HttpResponse, answer);
    QFETCH(bool, signedIn);
    QFETCH(bool, unknown);

    ControllerHarness h;
    h.controller.setWindowShown(false);  // no background reads here
    // Whatever hiding the window may have notified is dropped here, so that the count of two
    // further down starts with the bootstrap.
    h.notifications.clear();
    h.storeSession(QStringLiteral("stored-token"));
    awaitTask(h.storage.setOnboardingDone());
    h.server.route("GET", "/api/v1/subscription", answer);

    awaitTask(h.controller.bootstrap());

    QVERIFY(h.controller.isReady());
    QVERIFY(h.controller.onboardingDone());
    const QList<HttpRequest> requests = h.server.requests();
    QVERIFY(!requests.isEmpty());
    QCOMPARE(requests.first().path(), QByteArray("/api/v1/subscription"));
    // The token has to be handed from the secure store to the API client before the check is sent,
    // otherwise the backend would reject a good session.
    QCOMPARE(requests.first().header("Authorization"), QByteArray("Bearer stored-token"));

    QCOMPARE(h.controller.isSignedIn(), signedIn);
    // Memory and store have to agree. After a rejection the three stored keys and the client's
    // token are all gone; after the other failures all four are kept for the next attempt.
    QCOMPARE(h.stored("access_token").has_value(), signedIn);
    QCOMPARE(h.stored("user_login").has_value(), signedIn);
    QCOMPARE(h.stored("user_id").has_value(), signedIn);
    QCOMPARE(h.api.token().has_value(), signedIn);
    if (signedIn) {
        QCOMPARE(h.controller.userLogin(), QStringLiteral("alice"));
        QCOMPARE(h.controller.userId(), QStringLiteral("7"));
    }
    QCOMPARE(h.controller.subscriptionUnknown(), unknown);
    // An accepted answer gives a subscription. A 401 gives none because the session ended, and a
    // 503 gives none because the read failed, which leaves `subscriptionUnknown` to tell those two
    // apart.
    QCOMPARE(h.controller.hasSubscription(), signedIn && !unknown);
    // No notification between "loading" and "ready".
    QCOMPARE(h.notifications.size(), 2);
    // Hidden: nothing is tried again.
    const auto requestsAtReady = h.server.requests().size();
    // Running the loop gives a background read the time to start. An unchanged request count and
    // no requested pause show that none did.
    processEvents(20);
    QCOMPARE(h.server.requests().size(), requestsAtReady);
    QCOMPARE(h.delay.count(), 0);
}

void ControllerTest::partialSessionIsNoSession()
{
    ControllerHarness h;
    // Written straight to the store, since saving a session through SessionStorage takes the
    // login, the token and the id together. The missing "user_id" makes this session incomplete.
    awaitTask(h.store->write("access_token", "tok"));
    awaitTask(h.store->write("user_login", "alice"));

    awaitTask(h.controller.bootstrap());

    QVERIFY(!h.controller.isSignedIn());
    // An incomplete session must not reach the backend: the stored token is not tried, although it
    // is there.
    QVERIFY(h.server.requests().isEmpty());
    // The two keys stay until the next sign-in overwrites them.
    QCOMPARE(h.stored("access_token"), std::optional<QString>("tok"));
    QCOMPARE(h.stored("user_login"), std::optional<QString>("alice"));
}

void ControllerTest::failingPluginInitializeStillEndsReady()
{
    ControllerHarness h;
    // Fails a single call, so the later attempt made by the toggle succeeds without further
    // scripting. The failure must not escape from bootstrap, or awaiting it below would throw.
    h.tunnel->failOnce("initialize");
    h.tunnel->script("stage", {"disconnected"});

    awaitTask(h.controller.bootstrap());
    QVERIFY(h.controller.isReady());
    QCOMPARE(h.tunnel->count("initialize"), 1);

    // The next connect initialises the plug-in again.
    h.signIn(true);
    h.server.route("POST", "/api/v1/vpn/connect", HttpResponse::json(200, {}));
    h.server.route("GET", "/api/v1/vpn/config", HttpResponse::json(200, {{"config", kConfig}}));
    h.tunnel->script("stage", {"disconnected", "disconnected", "connected"});
    awaitTask(h.controller.toggleVpn());
    // The harness's sign-in clears server requests and notifications but not the plug-in's calls.
    // The total of 2 is therefore the failed call from bootstrap plus one more since.
    QCOMPARE(h.tunnel->count("initialize"), 2);
    QCOMPARE(h.controller.vpnState(), VpnConnectionState::connected);
}

void ControllerTest::tunnelLeftUpIsTakenOver()
{
    ControllerHarness h;
    // The plug-in reports a running tunnel that this controller did not start, as after a restart
    // of the application. The state comes from the stage poll alone, without a session.
    h.tunnel->script("stage", {"connected"});
    awaitTask(h.controller.bootstrap());
    QCOMPARE(h.controller.vpnState(), VpnConnectionState::connected);
    // QML reads the state by its enumeration's type, not as a number.
    QCOMPARE(h.controller.property("vpnState").value<VpnConnectionState>(), VpnConnectionState::connected);
}

// ---------------------------------------------------------------- sign-in

void ControllerTest::signInSendsCredentialsThenFetchesSubscription_data()
{
    // `registration` picks the controller method to call, and `path` serves both as the route to
    // answer and as the request expected, so an operation sent to the wrong endpoint fails the
    // row.
    QTest::addColumn<bool>("registration");
    QTest::addColumn<QByteArray>("path");
    QTest::newRow("login") << false << QByteArray("/api/v1/auth/login");
    QTest::newRow("register") << true << QByteArray("/api/v1/auth/register");
}

void ControllerTest::signInSendsCredentialsThenFetchesSubscription()
{
    QFETCH(bool, registration);
    QFETCH(QByteArray, path);

    ControllerHarness h;
    // The id "42" and the login differ from the helper's defaults. A value stored from anywhere
    // but this exchange would not match the checks below.
    h.server.route("POST", path, HttpResponse::json(200, authAnswer("tok-9", "Борис", "42")));
    h.server.route("GET", "/api/v1/subscription", HttpResponse::json(200, subscriptionAnswer(true)));

    const QString login = QStringLiteral("Борис");
    // The spaces at both ends and inside must arrive unchanged: a password is compared by the
    // backend as typed, so trimming it would lock out its owner.
    const QString password = QStringLiteral(" pa ss ");
    if (registration)
        awaitTask(h.controller.registerAccount(login, password));
    else
        awaitTask(h.controller.login(login, password));

    QCOMPARE(h.requestLines(), (QList<QByteArray>{"POST " + path, "GET /api/v1/subscription"}));
    const HttpRequest auth = h.server.requests().first();
    // Signing in happens without a token, and the request must not carry an Authorization header.
    // The subscription request that follows has to carry the new one, which means the client gets
    // the token between the two requests.
    QVERIFY(!auth.hasHeader("Authorization"));
    // Compares raw bytes, so the test fixes compact JSON, keys in alphabetical order as
    // QJsonObject writes them, and Cyrillic sent as UTF-8 and not as escapes.
    QCOMPARE(auth.body, QStringLiteral(R"({"login":"Борис","password":" pa ss "})").toUtf8());
    QCOMPARE(h.server.requests().last().header("Authorization"), QByteArray("Bearer tok-9"));

    QCOMPARE(h.stored("access_token"), std::optional<QString>("tok-9"));
    QCOMPARE(h.stored("user_login"), std::optional<QString>(login));
    QCOMPARE(h.stored("user_id"), std::optional<QString>("42"));
    // busy rises, then one notification shows user, subscription and busy together.
    QCOMPARE(h.notifications.size(), 2);
    // The fields are ready, busy, signedIn, subscriptionActive and the tunnel state. `ready` is
    // false in both snapshots because this test never runs bootstrap; between them busy goes from
    // true to false while the two after it turn true.
    QCOMPARE(h.notifications[0], (Snapshot{false, true, false, false, VpnConnectionState::disconnected}));
    QCOMPARE(h.notifications[1], (Snapshot{false, false, true, true, VpnConnectionState::disconnected}));
}

void ControllerTest::rejectedSignInLeavesNothingBehind()
{
    ControllerHarness h;
    h.server.route("POST", "/api/v1/auth/login", HttpResponse::json(401, {{"error", "Неверный логин или пароль"}}));

    try {
        awaitTask(h.controller.login("alice", "wrong"));
        // QFAIL records the failure and returns from the slot, so the checks below run only when
        // the expected exception arrived.
        QFAIL("sign-in should fail");
    } catch (const ApiException& e) {
        // The backend's own text reaches the user, together with the HTTP status.
        QCOMPARE(e.message(), QStringLiteral("Неверный логин или пароль"));
        QCOMPARE(e.statusCode(), std::optional<int>(401));
    }
    QVERIFY(!h.controller.busy());
    QVERIFY(!h.controller.isSignedIn());
    // The client is checked as well as the store: a token left in either would go out with later
    // requests or come back at the next start.
    QVERIFY(!h.api.token());
    QVERIFY(!h.stored("access_token"));
    QCOMPARE(h.notifications.size(), 2);
    QVERIFY(!h.notifications.last().busy);
}

void ControllerTest::signInWhoseSubscriptionFailsStaysSignedIn()
{
    ControllerHarness h;
    h.server.route("POST", "/api/v1/auth/login", HttpResponse::json(200, authAnswer("tok-1")));
    h.server.route("GET", "/api/v1/subscription", HttpResponse::json(500, {{"error", "boom"}}));

    // The failure belongs to the second request. By then the sign-in itself has succeeded, so the
    // caller gets the exception and yet the session stays, in the client as well as in the store.
    QVERIFY_THROWS_EXCEPTION(ApiException, awaitTask(h.controller.login("alice", "secret")));

    QVERIFY(!h.controller.busy());
    QVERIFY(h.controller.isSignedIn());
    QVERIFY(!h.controller.hasSubscription());
    QCOMPARE(h.api.token(), std::optional<QString>("tok-1"));
    QCOMPARE(h.stored("access_token"), std::optional<QString>("tok-1"));
    QVERIFY(h.notifications.last().signedIn);
}

// ---------------------------------------------------------------- subscription

void ControllerTest::purchaseTakesTheFollowingSubscription()
{
    ControllerHarness h;
    h.signIn(false);
    h.server.route("POST", "/api/v1/payment/create", HttpResponse::json(200, {{"payment_id", "p1"}}));
    // Routing the path again changes its answer from the inactive subscription that sign-in used
    // to an active one. The controller can learn of the change only by asking again after the
    // payment.
    h.server.route("GET", "/api/v1/subscription", HttpResponse::json(200, subscriptionAnswer(true)));

    awaitTask(h.controller.purchaseSubscription());

    QCOMPARE(h.requestLines(), (QList<QByteArray>{"POST /api/v1/payment/create", "GET /api/v1/subscription"}));
    QCOMPARE(h.server.requests().first().body, QByteArray());
    // A POST without a body still announces its length as zero, so the server need not wait for
    // one.
    QCOMPARE(h.server.requests().first().header("Content-Length"), QByteArray("0"));
    QVERIFY(h.controller.subscriptionActive());
    QCOMPARE(h.notifications.size(), 2);
    QVERIFY(h.notifications[0].busy);
    QCOMPARE(h.notifications[1], (Snapshot{false, false, true, true, VpnConnectionState::disconnected}));
}

void ControllerTest::failedPurchaseKeepsSubscription()
{
    ControllerHarness h;
    h.signIn(false);
    h.server.route("POST", "/api/v1/payment/create", HttpResponse::json(502, {}));

    // The exception passes to the caller, and the subscription known before stays in place,
    // inactive. A single logged request shows that a failed payment is not followed by a read.
    QVERIFY_THROWS_EXCEPTION(ApiException, awaitTask(h.controller.purchaseSubscription()));
    QVERIFY(!h.controller.busy());
    QVERIFY(h.controller.hasSubscription());
    QVERIFY(!h.controller.subscriptionActive());
    QCOMPARE(h.requestLines(), (QList<QByteArray>{"POST /api/v1/payment/create"}));
}

void ControllerTest::cancelAutoRenewRefreshesAndNotifiesTwiceAfterBusy()
{
    ControllerHarness h;
    h.signIn(true);
    QVERIFY(h.controller.autoRenew());
    h.server.route("POST", "/api/v1/subscription/cancel-autorenew", HttpResponse::json(200, {}));
    // The second argument turns auto-renewal off while the subscription stays active, so the
    // change seen below can come from nothing but the refreshed answer.
    h.server.route("GET", "/api/v1/subscription", HttpResponse::json(200, subscriptionAnswer(true, false)));

    awaitTask(h.controller.cancelAutoRenew());

    QCOMPARE(h.requestLines(),
             (QList<QByteArray>{"POST /api/v1/subscription/cancel-autorenew", "GET /api/v1/subscription"}));
    QVERIFY(!h.controller.autoRenew());
    // busy rises; then the refresh and the fall of busy notify once each.
    QCOMPARE(h.notifications.size(), 3);
    QVERIFY(h.notifications[0].busy);
    QVERIFY(h.notifications[1].busy);
    QVERIFY(!h.notifications[2].busy);
}

void ControllerTest::failedCancelClearsBusy()
{
    ControllerHarness h;
    h.signIn(true);
    h.server.route("POST", "/api/v1/subscription/cancel-autorenew", HttpResponse::json(409, {{"error", "нельзя"}}));

    try {
        awaitTask(h.controller.cancelAutoRenew());
        QFAIL("cancel should fail");
    } catch (const ApiException& e) {
        QCOMPARE(e.message(), QStringLiteral("нельзя"));
    }
    QVERIFY(!h.controller.busy());
    // The flag is not cleared ahead of the backend's consent: after a 409 auto-renewal still shows
    // as on, and no refresh is sent.
    QVERIFY(h.controller.autoRenew());
    QCOMPARE(h.requestLines(), (QList<QByteArray>{"POST /api/v1/subscription/cancel-autorenew"}));
}

// ---------------------------------------------------------------- tunnel

void ControllerTest::connectWithoutActiveSubscriptionIsRefusedFirst_data()
{
    QTest::addColumn<bool>("hasSubscription");
    QTest::newRow("no subscription") << false;
    QTest::newRow("inactive subscription") << true;
}

void ControllerTest::connectWithoutActiveSubscriptionIsRefusedFirst()
{
    QFETCH(bool, hasSubscription);
    ControllerHarness h;
    // The other row does not sign in at all, so it has neither a session nor a subscription. Here
    // the subscription exists with `active` false, and both cases have to end in the same refusal.
    if (hasSubscription)
        h.signIn(false);
    h.tunnel->script("stage", {"disconnected"});

    try {
        awaitTask(h.controller.toggleVpn());
        QFAIL("connect should be refused");
    } catch (const ApiException& e) {
        QCOMPARE(e.message(), QStringLiteral("Сначала оформите подписку"));
        // The refusal is made locally. There was no HTTP answer, so the exception has no status,
        // and neither the backend nor the plug-in's start is involved.
        QCOMPARE(e.statusCode(), std::nullopt);
    }
    QVERIFY(h.server.requests().isEmpty());
    QVERIFY(h.notifications.isEmpty());  // busy never set
    QVERIFY(!h.controller.toggleInFlight());
    QCOMPARE(h.tunnel->count("start"), 0);
}

void ControllerTest::toggleConnects()
{
    ControllerHarness h;
    h.signIn(true);
    h.initTunnel();
    h.server.route("POST", "/api/v1/vpn/connect", HttpResponse::json(200, {}));
    h.server.route("GET", "/api/v1/vpn/config", HttpResponse::json(200, {{"config", kConfig}}));
    // Answers to successive stage polls during the connect. "prepare" does not surface as a state
    // of its own: the notifications below are expected to go from disconnected straight to
    // connecting.
    h.tunnel->script("stage", {"disconnected", "prepare", "connecting", "connected"});

    awaitTask(h.controller.toggleVpn());

    QCOMPARE(h.requestLines(), (QList<QByteArray>{"POST /api/v1/vpn/connect", "GET /api/v1/vpn/config"}));
    QCOMPARE(h.server.requests().first().header("Authorization"), QByteArray("Bearer tok-1"));
    const QVariantMap start = h.tunnel->calls("start").first().arguments.toMap();
    // Taken from the Endpoint line of the configuration that the backend handed out. The plug-in
    // needs it as a separate argument besides the full text.
    QCOMPARE(start.value("serverAddress").toString(), QStringLiteral("203.0.113.5:51820"));
    // kConfig has no such line: the service inserts the keepalive right after the "[Peer]" header
    // before it starts the tunnel.
    QVERIFY(start.value("wgQuickConfig").toString().contains("[Peer]\nPersistentKeepalive = 25\n"));
    QVERIFY(start.value("providerBundleIdentifier").toString().endsWith(".WGExtension"));
    QCOMPARE(h.controller.vpnState(), VpnConnectionState::connected);
    QVERIFY(!h.controller.busy());
    QVERIFY(!h.controller.toggleInFlight());

    // Several notifications can carry the same tunnel state, for example when only busy changed.
    // Neighbouring duplicates are folded, so the comparison is about the order of states and not
    // about how often they were notified.
    QList<VpnConnectionState> states;
    for (const Snapshot& s : h.notifications)
        if (states.isEmpty() || states.last() != s.vpnState)
            states.append(s.vpnState);
    QCOMPARE(states, (QList<VpnConnectionState>{VpnConnectionState::disconnected, VpnConnectionState::connecting,
                                                VpnConnectionState::connected}));
    QVERIFY(h.notifications.first().busy);
    QVERIFY(!h.notifications.last().busy);
}

void ControllerTest::connectFailuresPassThroughAndClearBusy_data()
{
    QTest::addColumn<HttpResponse>("connectAnswer");
    QTest::addColumn<HttpResponse>("configAnswer");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("status");  // -1: none
    QTest::addColumn<QList<QByteArray>>("requests");

    const HttpResponse ok = HttpResponse::json(200, {});
    // A session the backend heard of and that did not come up is ended with "/vpn/disconnect".
    const QList<QByteArray> announcedThenEnded{"POST /api/v1/vpn/connect", "GET /api/v1/vpn/config",
                                               "POST /api/v1/vpn/disconnect"};
    // The backend's "payment required" is replaced by the application's own text, while the status
    // 402 is kept. The connect request had succeeded, so the session has to be ended again.
    QTest::newRow("config needs subscription")
        << ok << HttpResponse::json(402, {{"error", "payment required"}}) << QStringLiteral("Нужна активная подписка")
        << 402 << announcedThenEnded;
    // The first request is refused, so there is no session to end: neither the configuration nor
    // the disconnect is requested, and the `ok` in the second column goes unused.
    QTest::newRow("session refused") << HttpResponse::json(403, {{"error", "запрещено"}}) << ok
                                     << QStringLiteral("запрещено") << 403
                                     << QList<QByteArray>{"POST /api/v1/vpn/connect"};
    // The answer is a well-formed 200, but its text has no Endpoint. The error is found while
    // reading the configuration, which is why no status is expected.
    QTest::newRow("configuration without endpoint")
        << ok << HttpResponse::json(200, {{"config", "[Interface]\nPrivateKey = x\n"}})
        << QStringLiteral("Некорректная конфигурация канала") << -1 << announcedThenEnded;
    // Although the reply is a 502, the row expects no status: a page that is not JSON yields the
    // general message, and its HTML must not reach the user.
    QTest::newRow("configuration answer is an HTML page")
        << ok << HttpResponse::raw(502, "<html>Bad gateway</html>", "text/html")
        << QStringLiteral("Сервер прислал непонятный ответ. Попробуйте еще раз позже.") << -1 << announcedThenEnded;
}

void ControllerTest::connectFailuresPassThroughAndClearBusy()
{
    QFETCH(HttpResponse, connectAnswer);
    QFETCH(HttpResponse, configAnswer);
    QFETCH(QString, message);
    QFETCH(int, status);
    QFETCH(QList<QByteArray>, requests);

    ControllerHarness h;
    h.signIn(true);
    h.initTunnel();
    h.server.route("POST", "/api/v1/vpn/connect", connectAnswer);
    h.server.route("GET", "/api/v1/vpn/config", configAnswer);

    h.server.route("POST", "/api/v1/vpn/disconnect", HttpResponse::json(200, {}));

    // ApiException has to be caught first, since the second handler takes anything. Other
    // exceptions are turned into the text a user would see and leave `caughtStatus` empty, which
    // is what a row with status -1 expects.
    QString caught;
    std::optional<int> caughtStatus;
    try {
        awaitTask(h.controller.toggleVpn());
    } catch (const ApiException& e) {
        caught = e.message();
        caughtStatus = e.statusCode();
    } catch (...) {
        caught = userMessage(std::current_exception());
    }
    QCOMPARE(caught, message);
    QCOMPARE(caughtStatus, status < 0 ? std::nullopt : std::optional<int>(status));
    QVERIFY(!h.controller.busy());
    QVERIFY(!h.controller.toggleInFlight());
    // The order matters here: in the rows that announce a session, the disconnect has to come
    // last, after the failed configuration.
    QCOMPARE(h.requestLines(), requests);
    // No tunnel was left up: nothing started, or what started was stopped.
    QCOMPARE(h.tunnel->count("start"), h.tunnel->count("stop"));
}

void ControllerTest::toggleWithTunnelUpDisconnectsWhateverSubscription()
{
    ControllerHarness h;
    h.signIn(true);
    h.connectTunnel();
    // The tunnel can be brought up only with an active subscription, so the subscription is made
    // to lapse afterwards. Without the refresh the controller would still hold the active one and
    // the test would prove nothing.
    h.server.route("GET", "/api/v1/subscription", HttpResponse::json(200, subscriptionAnswer(false)));
    awaitTask(h.controller.refreshSubscription());
    QVERIFY(!h.controller.subscriptionActive());
    h.server.clearRequests();
    h.server.route("POST", "/api/v1/vpn/disconnect", HttpResponse::json(200, {}));
    // The stage passes through "disconnecting" before it is down. The service has to wait for
    // "disconnected", and one stop request must be enough to get there.
    h.tunnel->script("stage", {"connected", "connected", "disconnecting", "disconnected"});

    awaitTask(h.controller.toggleVpn());

    QCOMPARE(h.controller.vpnState(), VpnConnectionState::disconnected);
    QCOMPARE(h.tunnel->count("stop"), 1);
    QCOMPARE(h.requestLines(), (QList<QByteArray>{"POST /api/v1/vpn/disconnect"}));
    QVERIFY(!h.controller.busy());
}

void ControllerTest::failedStopIsSwallowedAndSkipsBackend()
{
    ControllerHarness h;
    h.signIn(true);
    h.connectTunnel();
    h.server.route("POST", "/api/v1/vpn/disconnect", HttpResponse::json(200, {}));
    h.tunnel->script("stage", {"connected"});  // never goes down

    awaitTask(h.controller.toggleVpn());  // does not throw

    // The toggle returns normally, so the error state and its text are how the screen learns of
    // the failure.
    QCOMPARE(h.controller.vpnState(), VpnConnectionState::error);
    QCOMPARE(h.controller.vpnErrorText(),
             QStringLiteral("Не удалось отключить VPN. Попробуйте запустить приложение от администратора."));
    // The stop is tried a second time when the tunnel stays up. The backend is not told of a
    // disconnect that did not happen, hence the empty request list below.
    QCOMPARE(h.tunnel->count("stop"), 2);
    QVERIFY(h.server.requests().isEmpty());
    QVERIFY(!h.controller.busy());
    QVERIFY(!h.controller.toggleInFlight());
}

void ControllerTest::togglesAreDroppedWhileBusyOrRunning()
{
    ControllerHarness h;
    h.signIn(true);
    h.initTunnel();
    h.server.route("POST", "/api/v1/vpn/connect", HttpResponse::json(200, {}));
    h.server.route("GET", "/api/v1/vpn/config", HttpResponse::json(200, {{"config", kConfig}}));
    h.tunnel->script("stage", {"disconnected", "connected"});
    // Freezes the first toggle inside the plug-in's start call, giving a stable moment in which to
    // press again.
    h.tunnel->hold("start");

    auto first = h.controller.toggleVpn();
    QVERIFY(spinUntil([&] { return h.tunnel->pending("start") == 1; }));
    QVERIFY(h.controller.busy());
    QVERIFY(h.controller.toggleInFlight());

    // A second press while the first runs: dropped, no request, no call.
    awaitTask(h.controller.toggleVpn());
    // Both counts were already 1 when the second press came. A press that was queued instead of
    // dropped would raise them, or start a second procedure after the release.
    QCOMPARE(h.tunnel->count("start"), 1);
    QCOMPARE(h.server.requests("POST", "/api/v1/vpn/connect").size(), 1);

    h.tunnel->release("start");
    // The first toggle is finished before the next part: a task left running would keep the
    // controller busy and mix the two reasons for dropping a press.
    awaitTask(std::move(first));
    QCOMPARE(h.controller.vpnState(), VpnConnectionState::connected);
    QVERIFY(!h.controller.toggleInFlight());

    // While another action keeps the controller busy, a press is dropped as well.
    h.server.hold();
    h.server.route("POST", "/api/v1/payment/create", HttpResponse::json(200, {}));
    h.server.route("GET", "/api/v1/subscription", HttpResponse::json(200, subscriptionAnswer(true)));
    auto purchase = h.controller.purchaseSubscription();
    // Holds right after the call, with no event loop turn: the operation runs up to its first wait
    // at once, and busy is set before that.
    QVERIFY(h.controller.busy());
    h.tunnel->clearCalls();
    awaitTask(h.controller.toggleVpn());
    // Checks the whole call list and not just "start": a dropped press does not even poll the
    // stage.
    QVERIFY(h.tunnel->calls().isEmpty());
    h.server.release();
    QVERIFY(spinUntil([&] { return !h.controller.busy() || h.server.heldCount() > 0; }));
    // The purchase makes two requests one after the other, so a second reply may be held after the
    // first was let go. The loop keeps releasing until nothing is held and busy has fallen;
    // otherwise awaiting the purchase below could hang.
    while (h.server.heldCount() > 0 || h.controller.busy()) {
        h.server.release();
        processEvents();
    }
    awaitTask(std::move(purchase));
}

// A tunnel found on its way up at start-up may stay there (a peer that never answers): no
// procedure of ours runs, so the press is not refused; it asks the helper and stops it.
void ControllerTest::toggleOnATakenOverConnectingTunnelStopsIt()
{
    ControllerHarness h;
    h.signIn(true);
    // The list begins with "connecting" so that initialise finds the tunnel on its way up, and
    // ends with "disconnected" so that the stop can complete.
    h.tunnel->script("stage", {"connecting", "connecting", "connecting", "disconnected"});
    awaitTask(h.vpn.initialize());
    QCOMPARE(h.controller.vpnState(), VpnConnectionState::connecting);
    // This is what sets the case apart from a connect of our own, which would make the controller
    // drop the press.
    QVERIFY(!h.vpn.procedureRunning());
    h.tunnel->clearCalls();
    h.server.route("POST", "/api/v1/vpn/disconnect", HttpResponse::json(200, {}));

    awaitTask(h.controller.toggleVpn());

    QCOMPARE(h.tunnel->count("start"), 0);
    QCOMPARE(h.tunnel->count("stop"), 1);
    QCOMPARE(h.controller.vpnState(), VpnConnectionState::disconnected);
    QCOMPARE(h.requestLines(), (QList<QByteArray>{"POST /api/v1/vpn/disconnect"}));
    QVERIFY(!h.controller.busy());
}

void ControllerTest::shouldDisconnectVpnFollowsThePlugin()
{
    ControllerHarness h;
    h.initTunnel();
    // Scripting again replaces the earlier answers, so the three questions below each get their
    // own stage. The controller's remembered state is still the disconnected one from initTunnel,
    // which shows that the answer comes from the plug-in.
    h.tunnel->script("stage", {"connected"});
    QVERIFY(awaitTask(h.controller.shouldDisconnectVpn()));
    // A tunnel the helper rebuilds holds the machine's traffic: the press gets the user out.
    h.tunnel->script("stage", {"reconnect"});
    QVERIFY(awaitTask(h.controller.shouldDisconnectVpn()));
    h.tunnel->script("stage", {"disconnected"});
    QVERIFY(!awaitTask(h.controller.shouldDisconnectVpn()));
}

// ---------------------------------------------------------------- sign-out, onboarding

void ControllerTest::logoutWithTunnelUpStopsItBeforeForgettingTheSession()
{
    ControllerHarness h;
    // Done first so that the check after signing out means something: logout forgets the session
    // but keeps the fact that onboarding was completed.
    awaitTask(h.controller.completeOnboarding());
    h.signIn(true);
    h.connectTunnel();
    h.server.route("POST", "/api/v1/vpn/disconnect", HttpResponse::json(200, {}));
    h.tunnel->script("stage", {"connected", "disconnected"});

    awaitTask(h.controller.logout());

    QCOMPARE(h.tunnel->count("stop"), 1);
    QCOMPARE(h.requestLines(), (QList<QByteArray>{"POST /api/v1/vpn/disconnect"}));
    // Proves the order that the test's name promises. The disconnect is an authorised request, so
    // it has to go out while the token still exists; forgetting the session first would send it
    // without one.
    QCOMPARE(h.server.requests().first().header("Authorization"), QByteArray("Bearer tok-1"));
    QVERIFY(!h.api.token());
    QVERIFY(!h.stored("access_token"));
    QVERIFY(!h.stored("user_login"));
    QVERIFY(!h.stored("user_id"));
    QVERIFY(!h.controller.isSignedIn());
    QVERIFY(!h.controller.hasSubscription());
    QVERIFY(h.controller.onboardingDone());
    QVERIFY(!h.notifications.last().signedIn);
}

void ControllerTest::completeOnboardingPersists()
{
    ControllerHarness h;
    QVERIFY(!awaitTask(h.storage.isOnboardingDone()));
    awaitTask(h.controller.completeOnboarding());
    QVERIFY(h.controller.onboardingDone());
    // Read back through the storage and not from the controller's memory, so a flag that was set
    // but not saved would fail here.
    QVERIFY(awaitTask(h.storage.isOnboardingDone()));
    QCOMPARE(h.notifications.size(), 1);
}

// ---------------------------------------------------------------- told and background

void ControllerTest::subscriptionIsReadAgainWhileTheWindowIsShown()
{
    ControllerHarness h;
    h.storeSession();
    // Four reads with two pauses: bootstrap gets the 503, the background read starts at once and
    // gets the 429, after 2 s comes the 502, and after 5 s the active subscription. Failures of
    // different kinds all keep the retries going.
    h.server.routeSequence("GET", "/api/v1/subscription",
                           {HttpResponse::raw(503, {}), HttpResponse::json(429, {}),
                            HttpResponse::raw(502, "<html></html>", "text/html"),
                            HttpResponse::json(200, subscriptionAnswer(true))});
    awaitTask(h.controller.bootstrap());
    QVERIFY(h.controller.isSignedIn());

    QVERIFY(spinUntil([&] { return h.controller.hasSubscription(); }));
    QVERIFY(!h.controller.subscriptionUnknown());
    QVERIFY(h.controller.subscriptionActive());
    QCOMPARE(h.server.requests("GET", "/api/v1/subscription").size(), 4);
    // Growing pauses between the reads.
    QCOMPARE(h.delay.requested(), (QList<std::chrono::milliseconds>{2s, 5s}));
}

void ControllerTest::hiddenWindowWaitsForItsShowing()
{
    ControllerHarness h;
    h.controller.setWindowShown(false);
    h.storeSession();
    h.server.route("GET", "/api/v1/subscription", HttpResponse::json(500, {{"error", "boom"}}));
    awaitTask(h.controller.bootstrap());
    processEvents();
    QVERIFY(h.controller.subscriptionUnknown());
    // The single request is the bootstrap's own. The subscription is unknown, which would start
    // retries with the window shown, but none begins while it is hidden.
    QCOMPARE(h.server.requests().size(), 1);

    // Shown again: read at once.
    h.server.route("GET", "/api/v1/subscription", HttpResponse::json(200, subscriptionAnswer(false)));
    // The new answer is routed before this call because showing the window triggers the read
    // directly. The absence of pauses shows that it does not wait first.
    h.controller.setWindowShown(true);
    QVERIFY(spinUntil([&] { return h.controller.hasSubscription(); }));
    QVERIFY(!h.controller.subscriptionUnknown());
    QCOMPARE(h.delay.count(), 0);
}

void ControllerTest::backgroundReadRejectedSignsOut()
{
    ControllerHarness h;
    h.signIn(true);
    h.server.route("GET", "/api/v1/subscription", HttpResponse::json(401, {{"error", "expired"}}));
    // Hands back nothing to await, so the outcome is watched by spinning the loop. A rejected
    // token has to sign out here just as it does at start-up, clearing client, store and
    // subscription.
    h.controller.refetchSubscription();
    QVERIFY(spinUntil([&] { return !h.controller.isSignedIn(); }));
    QVERIFY(!h.api.token());
    QVERIFY(!h.stored("access_token"));
    QVERIFY(!h.controller.hasSubscription());
}

void ControllerTest::paymentIsAnnouncedOnlyOnceActive_data()
{
    QTest::addColumn<QList<bool>>("reads");  // `active` of each read after the payment; the last repeats
    QTest::addColumn<QStringList>("notices");
    QTest::addColumn<QList<std::chrono::milliseconds>>("pauses");

    QTest::newRow("active at once: the pane says so") << QList<bool>{true} << QStringList{}
                                                      << QList<std::chrono::milliseconds>{};
    // The purchase's own read gives false, the read after 2 s false again, the one after 3 s true.
    // Two pauses for three reads, and one notice at the end.
    QTest::newRow("active at the third read")
        << QList<bool>{false, false, true} << QStringList{"Подписка активирована"}
        << QList<std::chrono::milliseconds>{2s, 3s};
    // The last answer repeats, so the reads stay inactive through pauses of 2, 3, 5, 10 and 10 s,
    // 30 s in total. Then the polling gives up with a single notice and does not claim that the
    // payment failed.
    QTest::newRow("never active within the while")
        << QList<bool>{false} << QStringList{"Оплата пока не подтверждена. Проверьте статус подписки позже."}
        << QList<std::chrono::milliseconds>{2s, 3s, 5s, 10s, 10s};
}

void ControllerTest::paymentIsAnnouncedOnlyOnceActive()
{
    QFETCH(QList<bool>, reads);
    QFETCH(QStringList, notices);
    QFETCH(QList<std::chrono::milliseconds>, pauses);

    ControllerHarness h;
    h.signIn(false);
    // Forgets pauses recorded during the sign-in, so the list compared at the end starts with the
    // purchase.
    h.delay.clear();
    QStringList told;
    QObject::connect(&h.controller, &AppController::notice, [&](const QString& text) { told.append(text); });
    h.server.route("POST", "/api/v1/payment/create", HttpResponse::json(200, {{"payment_id", "p1"}}));
    QList<HttpResponse> answers;
    for (bool active : reads)
        answers.append(HttpResponse::json(200, subscriptionAnswer(active)));
    h.server.routeSequence("GET", "/api/v1/subscription", answers);

    awaitTask(h.controller.purchaseSubscription());
    QVERIFY(!h.controller.busy());
    // The first read belongs to the purchase itself and is complete when the call returns; the
    // later ones run in the background without keeping the controller busy.
    QCOMPARE(h.controller.subscriptionActive(), reads.first());

    QVERIFY(spinUntil([&] { return told.size() == notices.size() && h.delay.count() == pauses.size(); }));
    // In the row without notices the condition above holds from the beginning. This extra turn of
    // the loop lets a surplus notice or pause show itself before the comparisons.
    processEvents();
    QCOMPARE(told, notices);
    QCOMPARE(h.delay.requested(), pauses);
    QCOMPARE(h.controller.subscriptionActive(), reads.last());
}

void ControllerTest::missingHelperFailsBeforeTheBackendHears()
{
    ControllerHarness h;
    h.signIn(true);
    h.initTunnel();
    // initTunnel has already initialised the plug-in successfully. The failure can surface only if
    // the toggle initialises again, and it has to do so before it announces a session to the
    // backend.
    h.tunnel->failAlways("initialize", PlatformException("service_unavailable", "Служба VANT не запущена"));

    QString message;
    try {
        awaitTask(h.controller.toggleVpn());
    } catch (...) {
        message = userMessage(std::current_exception());
    }
    QCOMPARE(message, QStringLiteral("Служба VANT не запущена"));
    // At once: no session announced, no start, no waiting.
    QVERIFY(h.server.requests().isEmpty());
    QCOMPARE(h.tunnel->count("start"), 0);
    QCOMPARE(h.delay.count(), 0);
    QVERIFY(!h.controller.busy());
    QVERIFY(!h.controller.toggleInFlight());

    // The helper is back: the next press works.
    h.tunnel->stopFailing("initialize");
    h.server.route("POST", "/api/v1/vpn/connect", HttpResponse::json(200, {}));
    h.server.route("GET", "/api/v1/vpn/config", HttpResponse::json(200, {{"config", kConfig}}));
    // No new harness is built: the controller has to recover from the failed press with the state
    // it was left in.
    h.tunnel->script("stage", {"disconnected", "connected"});
    awaitTask(h.controller.toggleVpn());
    QCOMPARE(h.controller.vpnState(), VpnConnectionState::connected);
}

void ControllerTest::tunnelLostOutsideIsAnnouncedAndTheNextPressConnects()
{
    ControllerHarness h;
    h.signIn(true);
    h.connectTunnel();
    QStringList told;
    QObject::connect(&h.controller, &AppController::notice, [&](const QString& text) { told.append(text); });

    // Pushed by the plug-in as an event, without a poll. The checks follow with no event loop turn
    // in between, so state and notice are updated within the emission.
    h.tunnel->emitStage("disconnected");
    QCOMPARE(h.controller.vpnState(), VpnConnectionState::disconnected);
    QCOMPARE(told, QStringList{"Соединение прервано"});
    QVERIFY(h.notifications.last().vpnState == VpnConnectionState::disconnected);

    h.tunnel->script("stage", {"disconnected", "connected"});
    awaitTask(h.controller.toggleVpn());
    QCOMPARE(h.controller.vpnState(), VpnConnectionState::connected);
    // connectTunnel cleared the call log, so this one start belongs to the second press.
    QCOMPARE(h.tunnel->count("start"), 1);
}

// The user saw PROTECTED and pressed to disconnect; the tunnel had gone meanwhile without a
// word (its helper was away): the press shows that it is gone and does not connect.
void ControllerTest::pressOnDisconnectWithTheTunnelGoneNeverConnects()
{
    ControllerHarness h;
    h.signIn(true);
    h.connectTunnel();
    QStringList told;
    QObject::connect(&h.controller, &AppController::notice, [&](const QString& text) { told.append(text); });
    QCOMPARE(h.controller.vpnState(), VpnConnectionState::connected);

    // Changes what a poll would answer but emits no event. The controller goes on showing the
    // tunnel as connected until the press asks the plug-in.
    h.tunnel->script("stage", {"disconnected"});
    awaitTask(h.controller.toggleVpn());
    QCOMPARE(h.controller.vpnState(), VpnConnectionState::disconnected);
    QCOMPARE(told, QStringList{"Соединение прервано"});
    // The press meant to disconnect, and reading the stage alone would turn it into a connect. No
    // start and no connect request show that the state the user saw decides what the press may do.
    QCOMPARE(h.tunnel->count("start"), 0);
    QVERIFY(h.server.requests("POST", "/api/v1/vpn/connect").isEmpty());
    QVERIFY(!h.controller.busy());

    // The next press connects.
    h.tunnel->script("stage", {"disconnected", "connected"});
    awaitTask(h.controller.toggleVpn());
    QCOMPARE(h.controller.vpnState(), VpnConnectionState::connected);
    QCOMPARE(h.tunnel->count("start"), 1);
}

// "ОБНОВИТЬ" while the background read of an unknown subscription waits between attempts:
// it reads now, once, without waiting out the pause.
void ControllerTest::retryReadsNowWhileTheBackgroundReadWaits()
{
    ControllerHarness h;
    Interrupt gate;  // never fired: the background pause lasts as long as the test
    int pauses = 0;
    // A second controller over the harness's services, needed because the harness's own one uses
    // scripted delays. It stands after `gate` and `pauses`, which its delay captures by reference,
    // and is therefore destroyed before them.
    AppController controller{h.api, h.repository, h.storage, h.vpn,
                             [&](std::chrono::milliseconds) { return untilGateOpens(gate, pauses); }};
    // The pause that the press cut short runs out when the test ends, so that nothing is left
    // suspended.
    const auto openGate = qScopeGuard([&gate] {
        // The guard is declared after the controller and so runs before it is destroyed. The loop
        // turn that follows lets the resumed coroutine finish while everything it refers to still
        // exists.
        gate.fire();
        processEvents();
    });
    h.storeSession();
    // The first 503 goes to bootstrap, the second to the background read that follows at once, and
    // the active subscription to the press. The counts below, two reads and then three, follow
    // this order.
    h.server.routeSequence("GET", "/api/v1/subscription",
                           {HttpResponse::raw(503, {}), HttpResponse::raw(503, {}),
                            HttpResponse::json(200, subscriptionAnswer(true))});
    awaitTask(controller.bootstrap());
    QVERIFY(controller.subscriptionUnknown());
    // Read again at once, failed again, now pausing.
    QVERIFY(spinUntil([&] { return pauses == 1; }));
    QCOMPARE(h.server.requests("GET", "/api/v1/subscription").size(), 2);

    controller.refetchSubscription();
    // The gate is still closed, so waiting out the pause could not deliver a result within the
    // limit. Only a read started by the press can.
    QVERIFY(spinUntil([&] { return controller.hasSubscription(); }, 5s));
    QVERIFY(controller.subscriptionActive());
    QVERIFY(!controller.subscriptionUnknown());
    processEvents();
    QCOMPARE(h.server.requests("GET", "/api/v1/subscription").size(), 3);
    // No new pause was begun: after the successful read the background retries are over, and the
    // loop turn above would have shown a further one.
    QCOMPARE(pauses, 1);
}

void ControllerTest::failedDisconnectIsAnnounced()
{
    ControllerHarness h;
    h.signIn(true);
    h.connectTunnel();
    QStringList told;
    QObject::connect(&h.controller, &AppController::notice, [&](const QString& text) { told.append(text); });
    // The stop call itself throws here, unlike the case where it is accepted but the tunnel stays
    // up. The plug-in's own text is what the user is told.
    h.tunnel->failAlways("stop", PlatformException("tunnel_failed", "Не удалось остановить туннель"));
    h.tunnel->script("stage", {"connected"});

    awaitTask(h.controller.toggleVpn());  // the failure itself is swallowed
    QCOMPARE(h.controller.vpnState(), VpnConnectionState::error);
    QCOMPARE(told, QStringList{"Не удалось остановить туннель"});
    QVERIFY(!h.controller.busy());
}

// ---------------------------------------------------------------- ownership

void ControllerTest::destroyingTheAppRootMidOperation_data()
{
    // The string selects the branch in the test body. The rows differ in what the operation is
    // suspended on: a reply to a sign-in, a reply to a connect, or a timed pause.
    QTest::addColumn<QString>("operation");
    QTest::newRow("sign-in waiting for the backend") << "sign-in";
    QTest::newRow("connect waiting for the backend") << "connect";
    QTest::newRow("connect in a provisioning pause") << "provisioning";
}

void ControllerTest::destroyingTheAppRootMidOperation()
{
    QFETCH(QString, operation);

    // These locals are declared before the app root on purpose: the server, the plug-in and the
    // gate have to outlive it, since they are used after it is gone.
    HttpsTestServer server;
    auto tunnel = FakeTunnel::create();
    TunnelPlugin plugin = tunnel->plugin();
    tunnel->script("stage", {"disconnected"});
    Interrupt gate;
    int pauses = 0;
    QTemporaryDir dir;
    auto store = std::make_shared<MemorySecureStore>();
    auto storage = std::make_unique<SessionStorage>(store, dir.filePath(QStringLiteral("preferences.ini")));
    awaitTask(storage->setOnboardingDone());
    // The sign-in row starts without a session. The other two need one, because the subscription
    // read during start-up is what allows the connect.
    if (operation != "sign-in")
        awaitTask(storage->saveSession(QStringLiteral("alice"), QStringLiteral("tok"), QStringLiteral("7")));
    server.route("GET", "/api/v1/subscription", HttpResponse::json(200, subscriptionAnswer(true)));
    server.route("POST", "/api/v1/auth/login", HttpResponse::json(200, authAnswer("tok-1")));
    server.route("POST", "/api/v1/vpn/connect", HttpResponse::json(200, {}));
    // A 202 with "provisioning" sends the connect into its wait for a configuration, and so into a
    // pause. In the "connect" row the reply to the first request is held, so that row stops
    // earlier.
    server.route("GET", "/api/v1/vpn/config", HttpResponse::json(202, {{"status", "provisioning"}}));
    server.route("POST", "/api/v1/vpn/provision", HttpResponse::json(200, {}));

    ZavoApp::Options options;
    options.baseUrl = server.baseUrl();
    options.ssl = HttpsTestServer::sslConfiguration();
    options.storage = std::move(storage);
    options.tunnelPlugin = &plugin;
    // Replaces the app root's pauses with ones that end when the gate fires, so the provisioning
    // row stays suspended without depending on real time. The captured variables live longer than
    // the root that calls this.
    options.delay = [&gate, &pauses](std::chrono::milliseconds) { return untilGateOpens(gate, pauses); };
    auto app = std::make_unique<ZavoApp>(std::move(options));
    AppController* controller = app->controller();
    QVERIFY(spinUntil([&] { return controller->isReady(); }));

    bool ended = false;
    std::exception_ptr failure;
    if (operation == "sign-in") {
        // Held only after start-up has finished, since a held server would also stop the replies
        // that start-up needs. The same applies to the hold in the other branch.
        server.hold();
        // The returned task is dropped and the operation runs on by itself. Its end is reported
        // through `ended` and `failure`, which outlive it in this function.
        keepOutcome(controller->login(QStringLiteral("alice"), QStringLiteral("secret")), ended, failure);
        QVERIFY(spinUntil([&] { return server.heldCount() == 1; }));
    } else {
        QVERIFY(controller->subscriptionActive());
        if (operation == "connect")
            server.hold();
        keepOutcome(controller->toggleVpn(), ended, failure);
        QVERIFY(spinUntil([&] { return operation == "connect" ? server.heldCount() == 1 : pauses == 1; }));
    }
    // Makes sure the operation really is in flight, otherwise the destruction below would test
    // nothing.
    QVERIFY(!ended);

    // The root goes away mid-way: the operation ends now, while everything still exists ...
    app.reset();
    // Checked without running the event loop: the operation has to end inside the destructor, not
    // at some later turn when the objects it uses no longer exist.
    QVERIFY(ended);
    // The operation ends with an exception, so its caller cannot mistake the interruption for a
    // completed sign-in or connect.
    QVERIFY(failure);
    // ... and what it waited for, coming later, resumes nothing that is gone.
    server.release();
    gate.fire();
    processEvents(20);
    // In the connect rows, a coroutine that was resumed by the late reply or the opened gate could
    // go on to start a tunnel with no application left to stop it.
    QCOMPARE(tunnel->count("start"), 0);
}

// Runs the tests under a QCoreApplication, so no display is needed. The include that follows
// brings in the meta-object code, which is required because the Q_OBJECT class is defined in this
// source file and not in a header.
QTEST_GUILESS_MAIN(ControllerTest)
#include "test_controller.moc"
