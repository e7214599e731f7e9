// The screens' logic over the real controller, the HTTPS test backend and the scripted tunnel:
// validation, navigation, the pending press of the connection controls, the message bar and
// the "still shown" rule after every await.

#include "screens_harness.h"

#include "core/api/api_exception.h"

#include "screens/state/app_scope.h"
#include "screens/state/auth_screen_state.h"
#include "screens/state/desktop_shell_state.h"
#include "screens/state/onboarding_screen_state.h"
#include "screens/state/paywall_content_state.h"
#include "screens/state/settings_content_state.h"
#include "widgets/content/home_content_state.h"
#include "widgets/content/windows_vpn_controls_state.h"

#include <QSignalSpy>
#include <QTest>

using namespace vant;
using namespace vant::test;

namespace {

// Leaving out autoRenew gives a renewing subscription, so tests that care only about active pass
// one argument; the settings tests pass both.
QJsonObject subscription(bool active, bool autoRenew = true)
{
    return subscriptionAnswer(active, autoRenew);
}

// Builds an inactive, renewing answer for the price tests. An Undefined price leaves the key out
// altogether, which testMode treats differently from a price that is present but empty: no key
// means no test mode, an empty object means test mode.
QJsonObject subscriptionWithPrice(const QJsonValue& price)
{
    QJsonObject answer{{"active", false}, {"auto_renew", true}};
    if (!price.isUndefined())
        answer.insert("price", price);
    return answer;
}

const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");  // two UTF-16 code units

}  // namespace

// The class has no data members. A test that needs the controller builds its own ScreensHarness on
// the stack, so routes, storage, tunnel script and shown messages don't leak from one test to the
// next. The usual order is: route the answers, attach the state object, run one of its tasks to
// the end with awaitTask, then compare the state, the request log, the router location and
// h.shown. Qt Test runs a slot once for each row of the slot with the same name plus _data.
class ScreenStatesTest : public QObject {
    Q_OBJECT

private slots:
    // --- sign-in screen ---
    void validation_data();
    void validation();
    void trimmedLoginIsSentAndPasswordAsTyped();
    void backendRefusalIsShownInlineAndModeSwitchClearsIt();
    void signInSucceedsAndGoesHome();
    void noSecondSubmitWhileBusy();
    void screenGoneWhileRequestRunsShowsNothing();

    // --- onboarding ---
    void onboardingStepsThroughAndFinishes();
    void onboardingSkipGoesToAuth();
    void onboardingGoneBeforeFlagIsStoredDoesNotNavigate();

    // --- desktop shell ---
    void shellPanesFooterAndBackdrop();
    void standInBackdropIsTheFirstScreens_data();
    void standInBackdropIsTheFirstScreens();

    // --- home pane ---
    void chipTable_data();
    void chipTable();
    void formatDateUsesLocalTime();
    void homeCardSubtitle_data();
    void homeCardSubtitle();

    // --- connection controls ---
    void pressShowsPendingStateBeforeTheTunnelMoves();
    void controlsDisabledWithoutActiveSubscriptionOrWhileBusy();
    void refusalForWantOfSubscriptionOpensPaneWithoutMessage();
    void otherFailuresGoToTheMessageBar();
    void tunnelFailureShowsItsTextUnderTheButton();

    // --- subscription pane ---
    void testMode_data();
    void testMode();
    void paymentSucceeds_data();
    void paymentSucceeds();
    void paymentRefusedShowsMessageAndStays();
    void paneGoneBeforePaymentEndsShowsNothing();

    // --- settings pane ---
    void settingsRows_data();
    void settingsRows();
    void cancellingAutoRenewRemovesTheRow();

    // Messages that do not belong to one pane
    void paymentNotYetActiveSaysSoAndStays();
    void noticesReachTheShellWhicheverPaneIsShown();
    void unknownSubscriptionIsNotShownAsInactive();
    void logoutWithTunnelUpDisconnectsThenGoesToAuth();
};

// ----------------------------------------------------------------------------------------

void ScreenStatesTest::validation_data()
{
    // An empty expected error means the field passes. Login and password have separate columns
    // because one submit reports on both fields at once, as the first row shows.
    QTest::addColumn<QString>("login");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("loginError");
    QTest::addColumn<QString>("passwordError");

    const QString loginMsg = QStringLiteral("Логин: 3–32 символа");
    const QString passwordMsg = QStringLiteral("Пароль: 3–32 символа");
    const QString ok;
    QTest::newRow("both empty") << "" << "" << loginMsg << passwordMsg;
    // The login is measured after trimming: six characters are typed, but "ab" is 2 long and falls
    // below the minimum of 3.
    QTest::newRow("two letters with spaces") << "  ab  " << "secret" << loginMsg << ok;
    QTest::newRow("three letters") << "abc" << "abc" << ok << ok;
    // The upper limit is also applied after trimming: 34 characters are typed and 32 remain, which
    // is just allowed.
    QTest::newRow("32 letters with spaces") << " " + QString(32, 'a') + " " << "secret" << ok << ok;
    QTest::newRow("33 letters") << QString(33, 'a') << "secret" << loginMsg << ok;
    // QString::trimmed() alone is not enough for this row. It strips U+00A0 and U+3000 but not
    // U+FEFF, which is a format character and not a space, so "ab" plus U+FEFF would count as 3
    // and pass. The expected error requires that character to be stripped as well.
    QTest::newRow("no-break space and BOM trimmed") << QString::fromUtf8("\u00A0ab\uFEFF\u3000") << "secret"
                                                    << loginMsg << ok;
    QTest::newRow("inner spaces count") << "a b" << "secret" << ok << ok;
    // The password is never trimmed, so three spaces are a valid password of length 3. Trimming it
    // would leave nothing and wrongly refuse it.
    QTest::newRow("password of three spaces") << "alice" << "   " << ok << ok;
    QTest::newRow("password of 33") << "alice" << QString(33, 'x') << ok << passwordMsg;
    QTest::newRow("password of 2") << "alice" << "xy" << ok << passwordMsg;
    // Length is counted in UTF-16 code units, as QString::size() does: 16 emoji are 32 units and
    // fit, while the 17 of the next row are 34 and don't.
    QTest::newRow("emoji counts two: 16 of them fit") << QString(emoji).repeated(16) << "secret" << ok << ok;
    QTest::newRow("emoji counts two: 17 do not") << QString(emoji).repeated(17) << "secret" << loginMsg << ok;
    QTest::newRow("emoji password of one is 2") << "alice" << emoji << ok << passwordMsg;
}

// Checks both the error texts and whether a request went out, since a field error that still let
// the request through would be only half a check.
void ScreenStatesTest::validation()
{
    QFETCH(QString, login);
    QFETCH(QString, password);
    QFETCH(QString, loginError);
    QFETCH(QString, passwordError);

    ScreensHarness h;
    h.startSignedOut();
    // The 401 lets a valid row reach the backend without signing in, so valid and invalid rows
    // both stay on the sign-in screen and differ in the request count.
    h.server.route("POST", "/api/v1/auth/login", HttpResponse::json(401, {{"error", "Неверный логин или пароль"}}));
    AuthScreenState state;
    h.attach(state);
    state.setLogin(login);
    state.setPassword(password);
    QVERIFY(state.loginError().isEmpty());  // nothing is checked while typing

    awaitTask(state.submitTask(false));

    QCOMPARE(state.loginError(), loginError);
    QCOMPARE(state.passwordError(), passwordError);
    // One bad field is enough to hold back the request. With "alice" and "xy" the login is fine,
    // yet the expected count is 0.
    const bool valid = loginError.isEmpty() && passwordError.isEmpty();
    QCOMPARE(h.server.requests("POST", "/api/v1/auth/login").size(), valid ? 1 : 0);
}

void ScreenStatesTest::trimmedLoginIsSentAndPasswordAsTyped()
{
    ScreensHarness h;
    h.startSignedOut();
    h.server.route("POST", "/api/v1/auth/register", HttpResponse::json(200, authAnswer("tok-1")));
    // The new account has no active subscription, and the test still expects to land on /home: an
    // inactive subscription is no reason to stay on the sign-in screen.
    h.server.route("GET", "/api/v1/subscription", HttpResponse::json(200, subscription(false)));
    AuthScreenState state;
    h.attach(state);
    state.setMode(AuthScreenState::Mode::registration);
    // Tab, space, U+2003 and newline are stripped, leaving "bob", which is exactly the minimum of
    // 3. The request must carry this trimmed form and not the typed one.
    state.setLogin(QString::fromUtf8("\t bob\u2003\n"));
    state.setPassword(QStringLiteral("   "));

    awaitTask(state.submitTask(true));

    const auto sent = h.server.requests("POST", "/api/v1/auth/register");
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent[0].json().value("login").toString(), QStringLiteral("bob"));
    QCOMPARE(sent[0].json().value("password").toString(), QStringLiteral("   "));
    QCOMPARE(h.router.location(), QStringLiteral("/home"));
}

void ScreenStatesTest::backendRefusalIsShownInlineAndModeSwitchClearsIt()
{
    ScreensHarness h;
    h.startSignedOut();
    h.server.route("POST", "/api/v1/auth/login", HttpResponse::json(401, {{"error", "Неверный логин или пароль"}}));
    AuthScreenState state;
    h.attach(state);
    state.setLogin(QStringLiteral("alice"));
    state.setPassword(QStringLiteral("wrong"));
    QCOMPARE(state.buttonLabel(), QStringLiteral("ВОЙТИ"));
    QCOMPARE(state.sectionLabel(), QStringLiteral("Вход"));

    awaitTask(state.submitTask(false));
    QCOMPARE(state.error(), QStringLiteral("Неверный логин или пароль"));
    QVERIFY(h.shown.isEmpty());  // inline, never the message bar
    QCOMPARE(h.router.location(), QStringLiteral("/auth"));
    QVERIFY(!h.controller.busy());

    // Switching the mode drops the error of the previous attempt but keeps what was typed, so the
    // user can go on to register with the same login and password.
    state.setMode(AuthScreenState::Mode::registration);
    QVERIFY(state.error().isEmpty());
    QCOMPARE(state.login(), QStringLiteral("alice"));
    QCOMPARE(state.password(), QStringLiteral("wrong"));
    QCOMPARE(state.buttonLabel(), QStringLiteral("СОЗДАТЬ АККАУНТ"));
    QCOMPARE(state.sectionLabel(), QStringLiteral("Регистрация"));
}

void ScreenStatesTest::signInSucceedsAndGoesHome()
{
    ScreensHarness h;
    h.startSignedOut();
    QCOMPARE(h.router.location(), QStringLiteral("/auth"));
    h.server.route("POST", "/api/v1/auth/login", HttpResponse::json(200, authAnswer("tok-1")));
    // The sign-in itself succeeds, the subscription request after it fails.
    h.server.route("GET", "/api/v1/subscription", HttpResponse::json(500, {{"error", "Сервер недоступен"}}));
    AuthScreenState state;
    h.attach(state);
    state.setLogin(QStringLiteral("alice"));
    state.setPassword(QStringLiteral("secret"));

    awaitTask(state.submitTask(false));

    // A failed subscription read must not undo the sign-in: the session stays and the screen moves
    // on, although the last request ended with a 500.
    QVERIFY(h.controller.isSignedIn());
    QCOMPARE(h.router.location(), QStringLiteral("/home"));
}

void ScreenStatesTest::noSecondSubmitWhileBusy()
{
    ScreensHarness h;
    h.startSignedOut();
    h.server.route("POST", "/api/v1/auth/login", HttpResponse::json(200, authAnswer("tok-1")));
    h.server.route("GET", "/api/v1/subscription", HttpResponse::json(200, subscription(true)));
    AuthScreenState state;
    h.attach(state);
    state.setLogin(QStringLiteral("alice"));
    state.setPassword(QStringLiteral("secret"));

    // hold() makes the server keep its answers back until release(). Waiting for heldCount() to
    // reach 1 proves the request is really under way, so the steps in between run at a known point
    // and not by luck of timing.
    h.server.hold();
    state.submit();
    QVERIFY(spinUntil([&] { return h.server.heldCount() == 1; }));
    QVERIFY(state.busy());
    state.submit();  // button or Enter again
    // Gives a second request, if one had been started, the chance to leave before the first is
    // answered.
    processEvents();
    h.server.release();
    // submit() gives the test nothing to await, so it polls. Both conditions are needed: signed in
    // shows that the login took effect, not busy that the whole action has ended.
    QVERIFY(spinUntil([&] { return !h.controller.busy() && h.controller.isSignedIn(); }));

    QCOMPARE(h.server.requests("POST", "/api/v1/auth/login").size(), 1);
}

void ScreenStatesTest::screenGoneWhileRequestRunsShowsNothing()
{
    ScreensHarness h;
    h.startSignedOut();
    h.server.route("POST", "/api/v1/auth/login", HttpResponse::json(401, {{"error", "Неверный логин или пароль"}}));
    // Allocated on the heap because the second half of the test deletes it while its own task is
    // still waiting for an answer.
    auto* state = new AuthScreenState;
    h.attach(*state);
    state->setLogin(QStringLiteral("alice"));
    state->setPassword(QStringLiteral("secret"));

    // Hidden while the request runs: no error text and no navigation.
    h.server.hold();
    // The task is kept in a variable outside the state object, so it can be awaited after the
    // object has been hidden or deleted.
    auto task = state->submitTask(false);
    QVERIFY(spinUntil([&] { return h.server.heldCount() == 1; }));
    state->setDetached(true);
    h.server.release();
    // Awaited before the check so that the code behind the refusal has had its turn. Checking
    // straight after release() could pass merely because nothing had run yet.
    awaitTask(std::move(task));
    QVERIFY(state->error().isEmpty());

    // Destroyed while the request runs: nothing touches it afterwards.
    state->setDetached(false);
    // The state is shown again first, so this half tests destruction by itself and cannot pass
    // thanks to the detached flag.
    h.server.hold();
    task = state->submitTask(false);
    QVERIFY(spinUntil([&] { return h.server.heldCount() == 1; }));
    // Deleted before the answer is released, so the task resumes with its screen already gone. It
    // must notice that before it writes an error or navigates, and it must still run to its end
    // for the await below to return.
    delete state;
    h.server.release();
    awaitTask(std::move(task));
    QCOMPARE(h.router.location(), QStringLiteral("/auth"));
}

// ----------------------------------------------------------------------------------------

void ScreenStatesTest::onboardingStepsThroughAndFinishes()
{
    // The storage starts without the onboarding flag, so bootstrap() leads to /onboarding and not
    // to the sign-in screen.
    ScreensHarness h;
    h.tunnel->script("stage", {"disconnected"});
    awaitTask(h.controller.bootstrap());
    QCOMPARE(h.router.location(), QStringLiteral("/onboarding"));

    OnboardingScreenState state;
    h.attach(state);
    QCOMPARE(state.slides().size(), 3);
    QCOMPARE(state.buttonLabel(), QStringLiteral("ДАЛЕЕ"));
    // advance() returns the index of the slide to show next, here 1 from slide 0. The test then
    // reports the slide on screen through setPage(), which is what the button label follows.
    QCOMPARE(state.advance(), 1);
    state.setPage(1);
    QCOMPARE(state.buttonLabel(), QStringLiteral("ДАЛЕЕ"));
    QCOMPARE(state.advance(), 2);
    state.setPage(2);
    QCOMPARE(state.buttonLabel(), QStringLiteral("НАЧАТЬ"));
    // The label depends on the current slide and not on the furthest one reached, so going back
    // from slide 2 to slide 1 brings back the earlier text.
    state.setPage(1);  // swiped back
    QCOMPARE(state.buttonLabel(), QStringLiteral("ДАЛЕЕ"));
    state.setPage(2);

    // On the last slide there is no next index. The -1 tells the caller not to scroll, and the
    // same call starts the finish, which stores the flag and navigates. It isn't awaited here,
    // hence the polling on the next line.
    QCOMPARE(state.advance(), -1);
    QVERIFY(spinUntil([&] { return h.router.location() == QStringLiteral("/auth"); }));
    QVERIFY(h.controller.onboardingDone());
    // Read back from storage and not only from the controller, because the flag has to outlast the
    // running program.
    QVERIFY(awaitTask(h.storage.isOnboardingDone()));
}

void ScreenStatesTest::onboardingSkipGoesToAuth()
{
    ScreensHarness h;
    h.tunnel->script("stage", {"disconnected"});
    awaitTask(h.controller.bootstrap());
    OnboardingScreenState state;
    h.attach(state);

    // Finishing works from the first slide: no setPage() call comes before it, and the flag is
    // stored just as after the last slide.
    awaitTask(state.finishTask());

    QCOMPARE(h.router.location(), QStringLiteral("/auth"));
    QVERIFY(awaitTask(h.storage.isOnboardingDone()));
}

void ScreenStatesTest::onboardingGoneBeforeFlagIsStoredDoesNotNavigate()
{
    ScreensHarness h;
    h.tunnel->script("stage", {"disconnected"});
    awaitTask(h.controller.bootstrap());
    // A router that keeps its location (no redirect), so only the screen's own navigation counts.
    Router router(routes::all(), [](const QString&) { return std::optional<QString>(); }, routes::onboarding);
    OnboardingScreenState state;
    // Controller and router are set by hand and not through h.attach(), so that navigation would
    // go to the local router, which has no redirect to hide behind.
    state.setController(&h.controller);
    state.setRouter(&router);
    // Detached before the task starts. The flag must be stored all the same, since that is the
    // user's choice; only the navigation is dropped.
    state.setDetached(true);

    awaitTask(state.finishTask());

    QVERIFY(awaitTask(h.storage.isOnboardingDone()));
    QCOMPARE(router.location(), QStringLiteral("/onboarding"));
}

// ----------------------------------------------------------------------------------------

void ScreenStatesTest::shellPanesFooterAndBackdrop()
{
    ScreensHarness h;
    DesktopShellState shell;
    // Attached before there is a session, so the shell must first show its loading state and then
    // follow the controller without being attached again.
    h.attach(shell);
    QVERIFY(shell.loading());
    QVERIFY(shell.footer().isEmpty());
    QCOMPARE(shell.navLabels(), (QStringList{"Главная", "Подписка", "Настройки"}));

    h.startSignedIn(subscription(true));
    h.initTunnel();
    QVERIFY(!shell.loading());
    QCOMPARE(shell.footer(), QStringLiteral("ALICE"));
    QCOMPARE(shell.pane(), DesktopShellState::Pane::home);
    QCOMPARE(shell.backdropIntensity(), 0.75);

    shell.openSubscription();
    QCOMPARE(shell.pane(), DesktopShellState::Pane::subscription);
    shell.paymentDone();
    QCOMPARE(shell.pane(), DesktopShellState::Pane::home);
    shell.select(DesktopShellState::Pane::settings);
    QCOMPARE(shell.pane(), DesktopShellState::Pane::settings);
    // The shell has three panes, so 7 names none of them. The request is ignored and the current
    // pane stays, leaving pane() with a value that can be drawn.
    shell.select(DesktopShellState::Pane(7));  // as a tile beyond the list would ask
    QCOMPARE(shell.pane(), DesktopShellState::Pane::settings);

    h.routeConnect();
    // The scripted stages are handed out in order: the tunnel is down at first, which makes the
    // toggle a connect, and up at the next reading. The backdrop then goes from 0.75 to 1.0.
    h.tunnel->script("stage", {"disconnected", "connected"});
    awaitTask(h.controller.toggleVpn());
    QCOMPARE(shell.backdropIntensity(), 1.0);
}

// The backdrop that stands in for the first screen while it is built paints the picture that
// screen's own backdrop will show, so the screen finds it painted.
void ScreenStatesTest::standInBackdropIsTheFirstScreens_data()
{
    QTest::addColumn<QString>("location");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<qreal>("intensity");

    // Home is the one picture here that depends on the tunnel: 0.75 while it is down and 1.0 while
    // it is up. The sign-in rows expect 1.0 in both cases.
    QTest::newRow("home, tunnel down") << "/home" << false << 0.75;
    QTest::newRow("home, tunnel up") << "/home" << true << 1.0;
    // The location is matched by its path: with "?pane=1" attached it must still count as home,
    // where a comparison of the whole string would fall through to 1.0.
    QTest::newRow("home with a query") << "/home?pane=1" << false << 0.75;
    QTest::newRow("splash shows home") << "/splash" << false << 0.75;
    QTest::newRow("onboarding") << "/onboarding" << false << 1.0;
    QTest::newRow("sign-in") << "/auth" << false << 1.0;
    QTest::newRow("sign-in, tunnel up") << "/auth" << true << 1.0;
    QTest::newRow("paywall") << "/paywall" << false << 1.0;
    QTest::newRow("settings") << "/settings" << false << 1.0;
}

void ScreenStatesTest::standInBackdropIsTheFirstScreens()
{
    QFETCH(QString, location);
    QFETCH(bool, connected);
    QFETCH(qreal, intensity);
    // A static function of location and tunnel state, so it can be asked before any screen exists
    // and needs no harness here.
    QCOMPARE(AppScope::standInBackdropIntensity(location, connected), intensity);
}

// ----------------------------------------------------------------------------------------

void ScreenStatesTest::chipTable_data()
{
    QTest::addColumn<bool>("active");
    QTest::addColumn<VpnConnectionState>("state");
    QTest::addColumn<QString>("label");

    using S = VpnConnectionState;
    // A missing subscription outranks the tunnel: these two rows expect the same label although
    // the tunnel is down in one and up in the other. Only with an active subscription does the
    // tunnel state choose the text.
    QTest::newRow("inactive, down") << false << S::disconnected << "No subscription";
    QTest::newRow("inactive, up") << false << S::connected << "No subscription";
    QTest::newRow("active, down") << true << S::disconnected << "Ready to connect";
    QTest::newRow("active, connecting") << true << S::connecting << "Connecting";
    QTest::newRow("active, up") << true << S::connected << "Protected";
    QTest::newRow("active, disconnecting") << true << S::disconnecting << "Disconnecting";
    QTest::newRow("active, error") << true << S::error << "Error";
}

void ScreenStatesTest::chipTable()
{
    QFETCH(bool, active);
    QFETCH(VpnConnectionState, state);
    QFETCH(QString, label);
    QCOMPARE(HomeContentState::chipLabelFor(active, state), label);
}

void ScreenStatesTest::formatDateUsesLocalTime()
{
    // Kept to tell an unset TZ from one set to an empty value. qgetenv() returns a null array only
    // for the former, and the restore below relies on that.
    const QByteArray saved = qgetenv("TZ");
    qputenv("TZ", "Europe/Moscow");  // three hours ahead of UTC, no daylight saving
    // The C library may keep using the zone it read earlier, so tzset() has to follow a change of
    // TZ, both here and after the restore.
    tzset();
    // 21:00 UTC plus three hours is midnight on the next day, so local time gives 6 March where
    // formatting in UTC would give the 5th. It also shows that the day has no leading zero while
    // the month has one.
    const QDateTime evening(QDate(2026, 3, 5), QTime(21, 0), Qt::UTC);
    QCOMPARE(HomeContentState::formatDate(evening), QStringLiteral("6.03.2026"));
    // 08:00 UTC is 11:00 local time on the same day. This covers a two-digit day and a conversion
    // that does not change the date.
    QCOMPARE(HomeContentState::formatDate(QDateTime(QDate(2026, 11, 20), QTime(8, 0), Qt::UTC)),
             QStringLiteral("20.11.2026"));
    if (saved.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", saved);
    tzset();
}

void ScreenStatesTest::homeCardSubtitle_data()
{
    QTest::addColumn<QJsonObject>("answer");
    QTest::addColumn<QString>("subtitle");
    QTest::addColumn<bool>("active");

    // Noon UTC keeps this row independent of the machine's zone: it is still 5 March everywhere
    // from UTC-12 up to, but not including, UTC+12.
    QTest::newRow("active with end date")
        << QJsonObject{{"active", true}, {"ends_at", "2026-03-05T12:00:00Z"}} << "до 5.03.2026" << true;
    QTest::newRow("active without end date") << QJsonObject{{"active", true}} << "Активна" << true;
    // The subtitle of an inactive subscription is a fixed text: the amount 299 in the answer does
    // not change it, and neither does a missing price or a missing record.
    QTest::newRow("inactive with price 299")
        << QJsonObject{{"active", false}, {"price", QJsonObject{{"amount", "299"}}}} << "149 RUB / мес" << false;
    QTest::newRow("inactive without price") << QJsonObject{{"active", false}} << "149 RUB / мес" << false;
}

void ScreenStatesTest::homeCardSubtitle()
{
    QFETCH(QJsonObject, answer);
    QFETCH(QString, subtitle);
    QFETCH(bool, active);

    ScreensHarness h;
    HomeContentState home;
    // Attached before the sign-in on purpose: the pane has to show something sensible with no
    // session, then pick up the login and the record once they arrive.
    h.attach(home);
    QVERIFY(home.loginLine().isEmpty());
    QCOMPARE(home.cardSubtitle(), QStringLiteral("149 RUB / мес"));  // no record at all

    h.startSignedIn(answer);
    QCOMPARE(home.loginLine(), QStringLiteral("ALICE"));
    QCOMPARE(home.active(), active);
    QCOMPARE(home.cardSubtitle(), subtitle);
    QCOMPARE(home.caption(), QStringLiteral("SHADOW NETWORK"));
}

// ----------------------------------------------------------------------------------------

void ScreenStatesTest::pressShowsPendingStateBeforeTheTunnelMoves()
{
    ScreensHarness h;
    h.startSignedIn(subscription(true));
    h.initTunnel();
    h.routeConnect();
    WindowsVpnControlsState controls;
    h.attach(controls);
    controls.setActive(true);
    HomeContentState home;
    h.attach(home);
    QVERIFY(controls.enabled());
    QCOMPARE(controls.label(), QStringLiteral("CONNECT"));
    QCOMPARE(controls.statusLine(), QStringLiteral("Нажмите для подключения"));

    // Holding the backend's answer stops the connect half way, so the pending look can be examined
    // for as long as the test needs.
    h.server.hold();
    auto press = controls.toggleTask();
    QVERIFY(spinUntil([&] { return controls.pending(); }));
    // The controller still says disconnected here, so "CONNECTING" can only come from the pending
    // press. Without that the button would seem dead until the tunnel moved.
    QCOMPARE(h.controller.vpnState(), VpnConnectionState::disconnected);
    QCOMPARE(controls.label(), QStringLiteral("CONNECTING"));
    QCOMPARE(controls.statusLine(), QStringLiteral("Подключение..."));
    QVERIFY(controls.spinning());
    QVERIFY(!controls.enabled());
    controls.toggle();  // a second press while pending does nothing
    // Scripted while the request is still held, so the stages are in place before the connect goes
    // on. Doing it after release() could let the tunnel be asked too early.
    h.tunnel->script("stage", {"disconnected", "connected"});
    h.server.release();
    awaitTask(std::move(press));

    QVERIFY(!controls.pending());
    QCOMPARE(controls.label(), QStringLiteral("DISCONNECT"));
    QCOMPARE(controls.statusLine(), QStringLiteral("Защищенное соединение активно"));
    QVERIFY(controls.lit());
    QVERIFY(!controls.spinning());
    // The home pane was told nothing by the controls. Both are attached to the same harness, so
    // the chip and the caption change through the controller they share.
    QCOMPARE(home.chipLabel(), QStringLiteral("Protected"));
    QVERIFY(home.chipLive());
    QCOMPARE(home.caption(), QStringLiteral("ENCRYPTED · SPLIT-TUNNEL"));
    // The second press above left no trace: one connect request for two presses.
    QCOMPARE(h.server.requests("POST", "/api/v1/vpn/connect").size(), 1);

    // The way back shows "CLOSING" while the disconnect runs.
    // The controls and then the controller ask the tunnel which way the toggle goes.
    h.tunnel->script("stage", {"connected", "connected", "disconnected"});
    h.server.hold();
    press = controls.toggleTask();
    QVERIFY(spinUntil([&] { return h.server.heldCount() == 1; }));  // "/vpn/disconnect" waits
    QVERIFY(controls.pending());
    // The direction of a pending press comes from the tunnel's own stage. It answered "connected",
    // so the same toggleTask() that showed "CONNECTING" before now shows "CLOSING".
    QCOMPARE(controls.label(), QStringLiteral("CLOSING"));
    QCOMPARE(controls.statusLine(), QStringLiteral("Отключение..."));
    h.server.release();
    awaitTask(std::move(press));
    QCOMPARE(controls.label(), QStringLiteral("CONNECT"));
    QVERIFY(h.shown.isEmpty());
}

void ScreenStatesTest::controlsDisabledWithoutActiveSubscriptionOrWhileBusy()
{
    ScreensHarness h;
    h.startSignedIn(subscription(false));
    h.initTunnel();
    WindowsVpnControlsState controls;
    h.attach(controls);
    // The controls take the subscription state as a flag from their owner. This call does what a
    // pane would do with the controller's value.
    controls.setActive(h.controller.subscriptionActive());
    QVERIFY(!controls.enabled());
    controls.toggle();
    // A press that had wrongly been accepted would show up as pending or send its request during
    // this turn of the event loop.
    processEvents();
    QVERIFY(!controls.pending());
    QVERIFY(h.server.requests().isEmpty());

    // Busy with another action (a payment) disables it as well.
    controls.setActive(true);
    // The subscription record is still inactive, yet the controls are enabled: they go by the flag
    // given to setActive() and by whether something is running, and don't look the record up
    // themselves.
    QVERIFY(controls.enabled());
    h.server.route("POST", "/api/v1/payment/create", HttpResponse::json(200, {}));
    h.server.hold();
    auto pay = h.controller.purchaseSubscription();
    // The payment only has to be under way, and the held answer keeps the controller busy while
    // the controls are checked. Once it ends they must be usable again without another
    // setActive().
    QVERIFY(spinUntil([&] { return h.controller.busy(); }));
    QVERIFY(!controls.enabled());
    h.server.release();
    awaitTask(std::move(pay));
    QVERIFY(controls.enabled());
}

void ScreenStatesTest::refusalForWantOfSubscriptionOpensPaneWithoutMessage()
{
    ScreensHarness h;
    h.startSignedIn(subscription(true));
    h.initTunnel();
    // The connect request is accepted and only the configuration is refused with 402, so the
    // refusal must be recognised in a later step of the toggle and not just in its first request.
    h.server.route("POST", "/api/v1/vpn/connect", HttpResponse::json(200, {}));
    h.server.route("GET", "/api/v1/vpn/config", HttpResponse::json(402, {{"error", "payment required"}}));
    WindowsVpnControlsState controls;
    h.attach(controls);
    controls.setActive(true);
    QSignalSpy open(&controls, &WindowsVpnControlsState::openSubscription);

    awaitTask(controls.toggleTask());

    QCOMPARE(open.size(), 1);
    // Lets a message that was queued rather than shown directly arrive before the check that there
    // is none.
    processEvents();
    QVERIFY(h.shown.isEmpty());
    QVERIFY(!controls.pending());
    QVERIFY(controls.enabled());
}

void ScreenStatesTest::otherFailuresGoToTheMessageBar()
{
    ScreensHarness h;
    h.startSignedIn(subscription(true));
    h.initTunnel();
    h.server.route("POST", "/api/v1/vpn/connect", HttpResponse::json(503, {{"error", "Канал создается..."}}));
    WindowsVpnControlsState controls;
    h.attach(controls);
    controls.setActive(true);
    QSignalSpy open(&controls, &WindowsVpnControlsState::openSubscription);

    awaitTask(controls.toggleTask());

    QCOMPARE(h.shown, QStringList{QStringLiteral("Канал создается...")});
    QCOMPARE(open.size(), 0);
    QVERIFY(!controls.pending());
    // The backend refused before the tunnel was started, so there is no tunnel error and the
    // button offers to connect again. Compare tunnelFailureShowsItsTextUnderTheButton, where the
    // label becomes "ERROR".
    QCOMPARE(controls.label(), QStringLiteral("CONNECT"));

    // Gone while the toggle runs: no message afterwards.
    h.shown.clear();
    // The 503 route is still in place, so these controls would produce the same message as the
    // first ones if they lived to see the answer.
    auto* gone = new WindowsVpnControlsState;
    h.attach(*gone);
    gone->setActive(true);
    h.server.hold();
    auto press = gone->toggleTask();
    QVERIFY(spinUntil([&] { return h.server.heldCount() == 1; }));
    delete gone;
    h.server.release();
    awaitTask(std::move(press));
    processEvents();
    QVERIFY(h.shown.isEmpty());
}

void ScreenStatesTest::tunnelFailureShowsItsTextUnderTheButton()
{
    ScreensHarness h;
    h.startSignedIn(subscription(true));
    h.initTunnel();
    h.routeConnect();
    // The backend answers well and the tunnel itself refuses to start, which is what brings the
    // controller into the error state.
    h.tunnel->failAlways("start");
    WindowsVpnControlsState controls;
    h.attach(controls);
    controls.setActive(true);

    awaitTask(controls.toggleTask());

    QCOMPARE(h.shown.size(), 1);
    QCOMPARE(h.controller.vpnState(), VpnConnectionState::error);
    QVERIFY(!controls.errorText().isEmpty());
    // The message bar may put words before the reason, while the button shows the bare reason.
    // Comparing the ends keeps the two texts tied together without fixing the prefix.
    QVERIFY2(h.shown[0].endsWith(controls.errorText()), qPrintable(h.shown[0]));
    QCOMPARE(controls.label(), QStringLiteral("ERROR"));
    QCOMPARE(controls.statusLine(), QStringLiteral("Ошибка подключения"));
}

// ----------------------------------------------------------------------------------------

void ScreenStatesTest::testMode_data()
{
    QTest::addColumn<QJsonValue>("price");
    QTest::addColumn<bool>("testMode");

    QTest::newRow("no price object") << QJsonValue(QJsonValue::Undefined) << false;
    // The amount is compared as text and not as a number: "0" and "0.00" mean test mode, while
    // "0.0" and "00" don't, although all four are zero.
    QTest::newRow("0") << QJsonValue(QJsonObject{{"amount", "0"}}) << true;
    QTest::newRow("0.00") << QJsonValue(QJsonObject{{"amount", "0.00"}}) << true;
    // A price object without an amount counts as zero, unlike an answer without any price object.
    QTest::newRow("price without amount") << QJsonValue(QJsonObject{}) << true;
    QTest::newRow("0.0") << QJsonValue(QJsonObject{{"amount", "0.0"}}) << false;
    QTest::newRow("00") << QJsonValue(QJsonObject{{"amount", "00"}}) << false;
    QTest::newRow("299") << QJsonValue(QJsonObject{{"amount", "299"}}) << false;
}

void ScreenStatesTest::testMode()
{
    QFETCH(QJsonValue, price);
    QFETCH(bool, testMode);

    ScreensHarness h;
    PaywallContentState pane;
    h.attach(pane);
    QVERIFY(!pane.testMode());  // no subscription record yet
    // The pane is already attached when the record arrives, so this also checks that testMode()
    // follows the controller and is not fixed when the pane is created.
    h.startSignedIn(subscriptionWithPrice(price));
    QCOMPARE(pane.testMode(), testMode);
    QCOMPARE(pane.buttonLabel(), testMode ? QStringLiteral("НАЧАТЬ") : QStringLiteral("ОПЛАТИТЬ"));
}

// A payment ends on the home pane with "Подписка активирована", also one that only a later
// read finds active (the pay button is not left on screen).
void ScreenStatesTest::paymentSucceeds_data()
{
    QTest::addColumn<QList<bool>>("reads");  // `active` of each read after the payment
    QTest::addColumn<QStringList>("messages");
    // The payment's own read already finds the subscription active, so the message about waiting
    // must not appear at all.
    QTest::newRow("active at once") << QList<bool>{true} << QStringList{QStringLiteral("Подписка активирована")};
    QTest::newRow("active at a later read")
        << QList<bool>{false, true}
        << QStringList{PaywallContentState::paymentPendingText(), QStringLiteral("Подписка активирована")};
}

void ScreenStatesTest::paymentSucceeds()
{
    QFETCH(QList<bool>, reads);
    QFETCH(QStringList, messages);
    ScreensHarness h;
    h.startSignedIn(subscription(false));
    DesktopShellState shell;
    h.attach(shell);
    shell.openSubscription();
    // Opening the pane reads the subscription; the payment's reads come after it.
    QVERIFY(spinUntil([&] { return !h.server.requests("GET", "/api/v1/subscription").isEmpty(); }));
    // The read that opening the pane started has to be over before the sequence below is set up.
    // Otherwise it would take the first answer: with {false, true} the payment would see true at
    // once and the waiting message would be missing.
    processEvents();
    h.server.route("POST", "/api/v1/payment/create", HttpResponse::json(200, {}));
    QList<HttpResponse> answers;
    for (bool active : reads)
        answers.append(HttpResponse::json(200, subscription(active)));
    // Hands out one answer per read in the order of the row. For {false, true} the first read
    // leaves the payment pending and a later one completes it.
    h.server.routeSequence("GET", "/api/v1/subscription", answers);
    PaywallContentState pane;
    h.attach(pane);
    // Joins the pane to the shell, so that finishing the payment is seen as a change of pane and
    // not just as a signal.
    QObject::connect(&pane, &PaywallContentState::completed, &shell, &DesktopShellState::paymentDone);

    awaitTask(pane.purchaseTask());

    // The message bar shows one message after the other.
    QVERIFY(spinUntil([&] { return h.controller.subscriptionActive() && h.shown.size() >= messages.size(); }));
    // Lets any surplus message arrive, since the wait above ends as soon as there are enough and
    // the comparison below demands exactly these.
    processEvents();
    QCOMPARE(h.shown, messages);
    QCOMPARE(shell.pane(), DesktopShellState::Pane::home);
}

void ScreenStatesTest::paymentRefusedShowsMessageAndStays()
{
    ScreensHarness h;
    h.startSignedIn(subscription(false));
    h.server.route("POST", "/api/v1/payment/create", HttpResponse::json(409, {{"error", "Платёж уже создан"}}));
    PaywallContentState pane;
    h.attach(pane);
    QSignalSpy completed(&pane, &PaywallContentState::completed);

    awaitTask(pane.purchaseTask());

    QCOMPARE(h.shown, QStringList{QStringLiteral("Платёж уже создан")});
    // Without the completed signal the shell has no reason to leave the pane, so the user can read
    // the refusal and try again.
    QCOMPARE(completed.size(), 0);
    QVERIFY(!pane.busy());
}

void ScreenStatesTest::paneGoneBeforePaymentEndsShowsNothing()
{
    ScreensHarness h;
    h.startSignedIn(subscription(false));
    h.server.route("POST", "/api/v1/payment/create", HttpResponse::json(200, {}));
    auto* pane = new PaywallContentState;
    h.attach(*pane);
    h.server.hold();
    auto pay = pane->purchaseTask();
    QVERIFY(spinUntil([&] { return h.server.heldCount() == 1; }));
    QVERIFY(pane->busy());
    // The pane is deleted with its payment still unanswered. The payment itself goes on in the
    // controller, but its outcome must not be reported for this pane.
    delete pane;
    h.server.release();
    awaitTask(std::move(pay));
    processEvents();
    QVERIFY(h.shown.isEmpty());
}

// ----------------------------------------------------------------------------------------

void ScreenStatesTest::settingsRows_data()
{
    QTest::addColumn<QJsonObject>("answer");
    QTest::addColumn<QString>("stateText");
    // offRow tells whether the row for switching off auto-renewal is shown. It needs both an
    // active subscription and auto_renew, as the third row proves: inactive but renewing shows
    // none.
    QTest::addColumn<bool>("offRow");

    QTest::newRow("active, renewing") << subscription(true, true) << "ACTIVE" << true;
    QTest::newRow("active, not renewing") << subscription(true, false) << "ACTIVE" << false;
    QTest::newRow("inactive, renewing") << subscription(false, true) << "INACTIVE" << false;
}

void ScreenStatesTest::settingsRows()
{
    QFETCH(QJsonObject, answer);
    QFETCH(QString, stateText);
    QFETCH(bool, offRow);

    ScreensHarness h;
    SettingsContentState pane;
    h.attach(pane);
    QVERIFY(!pane.hasSubscription());
    h.startSignedIn(answer);
    QCOMPARE(pane.loginLine(), QStringLiteral("ALICE"));
    QVERIFY(pane.hasSubscription());
    QCOMPARE(pane.subscriptionText(), stateText);
    QCOMPARE(pane.canCancelAutoRenew(), offRow);
}

void ScreenStatesTest::cancellingAutoRenewRemovesTheRow()
{
    ScreensHarness h;
    h.startSignedIn(subscription(true, true));
    SettingsContentState pane;
    h.attach(pane);
    QVERIFY(pane.canCancelAutoRenew());
    h.server.route("POST", "/api/v1/subscription/cancel-autorenew", HttpResponse::json(200, {}));
    // The cancellation answers with an empty object, so the changed auto_renew is found only in
    // this answer. The row has to be gone once the task ends.
    h.server.route("GET", "/api/v1/subscription", HttpResponse::json(200, subscription(true, false)));

    awaitTask(pane.cancelAutoRenewTask());

    QCOMPARE(h.shown, QStringList{QStringLiteral("Автопродление отключено")});
    QVERIFY(!pane.canCancelAutoRenew());

    // A refused cancellation shows the backend's message and leaves the row.
    ScreensHarness h2;
    // A second harness keeps the first one's messages and routes out of the comparison, so
    // h2.shown holds nothing but the refusal.
    h2.startSignedIn(subscription(true, true));
    SettingsContentState pane2;
    h2.attach(pane2);
    h2.server.route("POST", "/api/v1/subscription/cancel-autorenew", HttpResponse::json(500, {{"error", "x"}}));
    awaitTask(pane2.cancelAutoRenewTask());
    processEvents();
    QCOMPARE(h2.shown, QStringList{"x"});
    // The refusal left auto_renew as it was, so the row stays and, with the pane no longer busy,
    // the user can try again.
    QVERIFY(pane2.canCancelAutoRenew());
    QVERIFY(!pane2.busy());
}

void ScreenStatesTest::logoutWithTunnelUpDisconnectsThenGoesToAuth()
{
    ScreensHarness h;
    h.startSignedIn(subscription(true));
    h.initTunnel();
    h.routeConnect();
    h.tunnel->script("stage", {"disconnected", "connected"});
    awaitTask(h.controller.toggleVpn());
    QCOMPARE(h.controller.vpnState(), VpnConnectionState::connected);
    // Forgets the requests of the connect, so the log compared below contains only what the logout
    // sends.
    h.server.clearRequests();
    h.tunnel->script("stage", {"disconnected"});
    SettingsContentState pane;
    h.attach(pane);

    awaitTask(pane.logoutTask());

    QCOMPARE(h.requestLines(), QList<QByteArray>{"POST /api/v1/vpn/disconnect"});
    // The disconnect still carries the session's token. Logout therefore has to call the backend
    // before it clears the session; in the other order the request would go out without a valid
    // login.
    QCOMPARE(h.server.requests()[0].header("Authorization"), QByteArray("Bearer tok-1"));
    QCOMPARE(h.controller.vpnState(), VpnConnectionState::disconnected);
    QVERIFY(!h.controller.isSignedIn());
    QCOMPARE(h.router.location(), QStringLiteral("/auth"));
    // The pane stays attached after the logout and must empty itself, or it would go on showing
    // the previous user's login and subscription.
    QVERIFY(pane.loginLine().isEmpty());
    QVERIFY(!pane.hasSubscription());
}

void ScreenStatesTest::paymentNotYetActiveSaysSoAndStays()
{
    ScreensHarness h;
    h.startSignedIn(subscription(false));
    PaywallContentState pane;
    h.attach(pane);
    bool completed = false;
    QObject::connect(&pane, &PaywallContentState::completed, [&] { completed = true; });
    h.server.route("POST", "/api/v1/payment/create", HttpResponse::json(200, {}));
    // The payment is accepted but the read after it still finds the subscription inactive. That is
    // neither a success nor a failure, so the pane says to wait and does not emit completed.
    h.server.route("GET", "/api/v1/subscription", HttpResponse::json(200, subscription(false)));

    awaitTask(pane.purchaseTask());
    QCOMPARE(h.shown, QStringList{PaywallContentState::paymentPendingText()});
    QVERIFY(!completed);
    QVERIFY(!pane.busy());
}

void ScreenStatesTest::noticesReachTheShellWhicheverPaneIsShown()
{
    ScreensHarness h;
    h.startSignedIn(subscription(true));
    h.initTunnel();
    DesktopShellState shell;
    h.attach(shell);
    WindowsVpnControlsState controls;
    h.attach(controls);
    controls.setActive(true);

    // A connect whose pane was left meanwhile: its outcome still reaches the message bar.
    h.server.route("POST", "/api/v1/vpn/connect", HttpResponse::json(503, {{"error", "Сервер перегружен"}}));
    h.tunnel->script("stage", {"disconnected"});
    h.server.hold();
    auto press = controls.toggleTask();
    QVERIFY(spinUntil([&] { return h.server.heldCount() == 1; }));
    // Detached and not deleted. In otherFailuresGoToTheMessageBar the controls are destroyed and
    // no message follows; here they merely left the screen, a shell is attached, and the outcome
    // is still expected in the message bar.
    controls.setDetached(true);
    h.server.release();
    awaitTask(std::move(press));
    processEvents();
    QCOMPARE(h.shown, QStringList{"Сервер перегружен"});

    // Opening the subscription pane reads the subscription again.
    h.server.clearRequests();
    // The log was emptied just before, so the subscription request found here must come from
    // selecting the pane. select() has to cause it as openSubscription() does.
    shell.select(DesktopShellState::Pane::subscription);
    QVERIFY(spinUntil([&] { return !h.server.requests("GET", "/api/v1/subscription").isEmpty(); }));
}

void ScreenStatesTest::unknownSubscriptionIsNotShownAsInactive()
{
    ScreensHarness h;
    h.controller.setWindowShown(false);
    awaitTask(h.storage.setOnboardingDone());
    // Flag and session are stored by hand and not through startSignedIn(), so that bootstrap()
    // itself meets the failing read, as on a program start with a saved session.
    h.storeSession();
    h.server.route("GET", "/api/v1/subscription", HttpResponse::raw(502, "<html></html>", "text/html"));
    h.tunnel->script("stage", {"disconnected"});
    awaitTask(h.controller.bootstrap());
    // A gateway error with an HTML body says nothing about the session, so the user stays signed
    // in and on the home screen.
    QCOMPARE(h.router.path(), QStringLiteral("/home"));

    HomeContentState home;
    h.attach(home);
    QVERIFY(home.subscriptionUnknown());
    // An inactive record would read "No subscription" here. The separate text keeps a paying user
    // from being told that the subscription has ended just because the server could not be
    // reached.
    QCOMPARE(home.chipLabel(), QStringLiteral("Subscription unknown"));
    QCOMPARE(home.cardSubtitle(), QStringLiteral("Не удалось загрузить подписку"));

    // The card's retry reads it again.
    h.server.route("GET", "/api/v1/subscription", HttpResponse::json(200, subscription(true)));
    // The retry isn't awaited, so the test polls until the record is known. The chip then changes
    // by itself, with no new attach.
    home.retrySubscription();
    QVERIFY(spinUntil([&] { return !home.subscriptionUnknown(); }));
    QCOMPARE(home.chipLabel(), QStringLiteral("Ready to connect"));
}

// Runs the tests on a QCoreApplication, so no display is needed. That works as long as the state
// classes under test create no widgets.
QTEST_GUILESS_MAIN(ScreenStatesTest)
#include "test_screen_states.moc"
