// The real screens' QML over the real controller, offscreen: what a user would notice when
// typing, clicking tabs and buttons, and switching panes.

#include "window_fixture.h"

#include <QQuickItem>
#include <QTest>

using namespace vant;
using namespace vant::test;

namespace {

// A screen of the Vant.Screens module in a window, over a harness's controller and router.
struct ScreenFixture : WindowFixture {
    // Clicks a shown control, also a disabled one (to prove that it ignores the press).
    void click(const QString& name)
    {
        // The null check has to come first because the next one dereferences the item. A failed
        // check returns from this helper only, so the calling test goes on with its next line.
        QQuickItem* i = item(name);
        QVERIFY2(i, qPrintable(name));
        QVERIFY2(i->isVisible(), qPrintable(name + " is hidden"));
        clickOn(*i);
    }

    // Focuses a text field by clicking it and types ASCII text into it.
    void type(const QString& field, const QByteArray& text)
    {
        // The click gives the field the focus but may leave the cursor inside existing text. End
        // moves it behind the last character, so repeated calls append: " ab" and then "c " make "
        // abc ".
        click(field);
        key(Qt::Key_End);
        // Qualified because this two-argument overload hides the base class's type().
        LoadedWindow::type(text);
    }
};

}  // namespace

// Each slot builds its own ScreenFixture. Its window base puts the controller and router into the
// shared AppScope on construction and takes them out on destruction, so two fixtures must not be
// alive at once.
class ScreensQmlTest : public QObject {
    Q_OBJECT

private slots:
    void signInValidatesOnSubmitAndModeSwitchClearsError();
    void signInWithEnterGoesHome();
    void onboardingPathToAuth();
    void buyOpensSubscriptionPaneAndPaymentReturnsHome();
    void homeChipCaptionAndPendingPress();
    void refusalForWantOfSubscriptionSwitchesPane();
    void settingsOffRowDisappearsAndLogoutWithTunnelUp();
};

// Follows one login text through a local refusal, a server refusal and a switch of mode.
void ScreensQmlTest::signInValidatesOnSubmitAndModeSwitchClearsError()
{
    ScreenFixture f;
    f.h.startSignedOut();
    f.h.server.route("POST", "/api/v1/auth/login", HttpResponse::json(401, {{"error", "Неверный логин или пароль"}}));
    QVERIFY(f.load("AuthScreen"));
    QCOMPARE(f.text("submitButton"), QStringLiteral("ВОЙТИ"));

    // Three characters with the blank, two without it: the length error expected after submit
    // shows that the 3–32 limit counts the trimmed login.
    f.type("loginField", " ab");
    QVERIFY(f.item("loginField")->property("errorText").toString().isEmpty());  // not while typing
    f.click("submitButton");
    QCOMPARE(f.item("loginField")->property("errorText").toString(), QStringLiteral("Логин: 3–32 символа"));
    QCOMPARE(f.item("passwordField")->property("errorText").toString(), QStringLiteral("Пароль: 3–32 символа"));
    // Both fields failed the local check, so the 401 route set above must not have been reached
    // yet.
    QVERIFY(f.h.server.requests().isEmpty());

    f.type("loginField", "c ");
    f.type("passwordField", "secret");
    f.click("submitButton");
    QVERIFY(spinUntil([&] { return f.visible("authError"); }));
    QCOMPARE(f.text("authError"), QStringLiteral("Неверный логин или пароль"));
    QVERIFY(f.item("loginField")->property("errorText").toString().isEmpty());
    // The request carries the trimmed login, while the field itself keeps its blanks, as the " abc
    // " check after the tab switch shows.
    QCOMPARE(f.h.server.requests("POST", "/api/v1/auth/login")[0].json().value("login").toString(),
             QStringLiteral("abc"));

    f.click("registerTab");
    QVERIFY(!f.visible("authError"));
    QCOMPARE(f.text("submitButton"), QStringLiteral("СОЗДАТЬ АККАУНТ"));
    QCOMPARE(f.item("loginField")->property("text").toString(), QStringLiteral(" abc "));
    QCOMPARE(f.item("authTag")->property("label").toString(), QStringLiteral("Регистрация"));
}

void ScreensQmlTest::signInWithEnterGoesHome()
{
    ScreenFixture f;
    f.h.startSignedOut();
    f.h.server.route("POST", "/api/v1/auth/login", HttpResponse::json(200, authAnswer("tok-1")));
    f.h.server.route("GET", "/api/v1/subscription", HttpResponse::json(200, subscriptionAnswer(true)));
    QVERIFY(f.load("AuthScreen"));

    f.type("loginField", "alice");
    QTest::keyClick(f.qml.window(), Qt::Key_Return);  // moves to the password field
    // Typed straight into the window: type() would click the field first and hide whether Enter
    // had moved the focus there.
    for (char c : QByteArray("secret"))
        QTest::keyClick(f.qml.window(), c);
    // Holding the answer keeps the sign-in in its busy state long enough to check the button and
    // press Enter a second time.
    f.h.server.hold();
    QTest::keyClick(f.qml.window(), Qt::Key_Return);
    QVERIFY(spinUntil([&] { return f.h.server.heldCount() == 1; }));
    QVERIFY(!f.item("submitButton")->isEnabled());  // busy: disabled, spinner instead of the label
    QTest::keyClick(f.qml.window(), Qt::Key_Return);  // Enter again does nothing while busy
    f.h.server.release();

    QVERIFY(spinUntil([&] { return f.h.router.location() == QStringLiteral("/home"); }));
    // A single login request proves that the second Enter was dropped, not merely delayed.
    QCOMPARE(f.h.server.requests("POST", "/api/v1/auth/login").size(), 1);
    QCOMPARE(f.h.server.requests("POST", "/api/v1/auth/login")[0].json().value("password").toString(),
             QStringLiteral("secret"));
}

// Walks the pager from index 0 to 2, where the button's label changes, and leaves it with one more
// press.
void ScreensQmlTest::onboardingPathToAuth()
{
    ScreenFixture f;
    f.h.tunnel->script("stage", {"disconnected"});
    awaitTask(f.h.controller.bootstrap());
    QCOMPARE(f.h.router.location(), QStringLiteral("/onboarding"));
    QVERIFY(f.load("OnboardingScreen"));

    QCOMPARE(f.text("nextButton"), QStringLiteral("ДАЛЕЕ"));
    f.click("nextButton");
    QCOMPARE(f.text("nextButton"), QStringLiteral("ДАЛЕЕ"));
    f.click("nextButton");
    QCOMPARE(f.item("pager")->property("currentIndex").toInt(), 2);
    QCOMPARE(f.text("nextButton"), QStringLiteral("НАЧАТЬ"));
    // Stepping back shows that the label follows the current page and not the number of presses:
    // index 1 reads "ДАЛЕЕ" again, and one click brings back "НАЧАТЬ".
    f.item("pager")->setProperty("currentIndex", 1);  // back one page
    QCOMPARE(f.text("nextButton"), QStringLiteral("ДАЛЕЕ"));
    f.click("nextButton");
    QCOMPARE(f.text("nextButton"), QStringLiteral("НАЧАТЬ"));
    // Reaching the last page must not leave the onboarding by itself; only the next press does.
    QCOMPARE(f.h.router.location(), QStringLiteral("/onboarding"));

    f.click("nextButton");
    QVERIFY(spinUntil([&] { return f.h.router.location() == QStringLiteral("/auth"); }));
    QVERIFY(awaitTask(f.h.storage.isOnboardingDone()));
}

void ScreensQmlTest::buyOpensSubscriptionPaneAndPaymentReturnsHome()
{
    ScreenFixture f;
    f.h.startSignedIn(QJsonObject{{"active", false}, {"price", QJsonObject{{"amount", "0"}}}});
    QVERIFY(f.load("HomeScreen"));
    QVERIFY(f.flag("navTile0", "selected"));
    QCOMPARE(f.text("sidebarLogin"), QStringLiteral("ALICE"));
    QVERIFY(!f.visible("sidebarLoading"));
    QCOMPARE(f.text("homeLogin"), QStringLiteral("ALICE"));
    QCOMPARE(f.text("chipLabel"), QStringLiteral("NO SUBSCRIPTION"));
    // The answer above has the amount "0" and no currency, yet the card is expected to show a full
    // price and not a zero.
    QCOMPARE(f.text("cardSubtitle"), QStringLiteral("149 RUB / мес"));
    QVERIFY(!f.flag("connectButton", "enabled"));

    f.click("buyButton");
    QVERIFY(f.flag("navTile1", "selected"));
    QVERIFY(f.item("payButton"));
    // item() also searches outside the visible tree, so a null result means more than a hidden
    // button.
    QVERIFY(!f.item("buyButton"));  // the home pane is gone
    QVERIFY(f.visible("testModeNote"));
    QCOMPARE(f.text("payButton"), QStringLiteral("НАЧАТЬ"));

    // The active subscription is routed only now, after the unpaid state has been checked, so that
    // the pay button is what makes the screen change.
    f.h.server.route("POST", "/api/v1/payment/create", HttpResponse::json(200, {}));
    f.h.server.route("GET", "/api/v1/subscription", HttpResponse::json(200, subscriptionAnswer(true)));
    f.click("payButton");
    QVERIFY(spinUntil([&] { return f.flag("navTile0", "selected"); }));
    // Comparing the whole list also fails on a repeated or additional message.
    QCOMPARE(f.h.shown, QStringList{QStringLiteral("Подписка активирована")});
    QVERIFY(f.visible("proBadge"));
    QCOMPARE(f.text("cardSubtitle"), QStringLiteral("до 14.01.2027"));
}

void ScreensQmlTest::homeChipCaptionAndPendingPress()
{
    ScreenFixture f;
    f.h.startSignedIn(subscriptionAnswer(true));
    f.h.initTunnel();
    f.h.routeConnect();
    QVERIFY(f.load("HomeScreen"));
    QCOMPARE(f.text("chipLabel"), QStringLiteral("READY TO CONNECT"));
    QCOMPARE(f.text("homeCaption"), QStringLiteral("SHADOW NETWORK"));
    QCOMPARE(f.text("connectLabel"), QStringLiteral("CONNECT"));

    f.h.server.hold();
    f.click("connectButton");
    QVERIFY(spinUntil([&] { return f.h.server.heldCount() == 1; }));
    // The controller still reports disconnected, so the "CONNECTING" label and the spinner must
    // come from the pending press and not from the tunnel's state.
    QCOMPARE(f.h.controller.vpnState(), VpnConnectionState::disconnected);
    QCOMPARE(f.text("connectLabel"), QStringLiteral("CONNECTING"));
    QCOMPARE(f.text("statusLine"), QStringLiteral("Подключение..."));
    QVERIFY(f.visible("connectSpinner"));
    // The fixture's click() sends the press to a disabled button too; the base class's version
    // would return false without clicking. The count of connect requests below shows that it had
    // no effect.
    f.click("connectButton");  // disabled while pending
    // The stages are scripted before the release, so they are in place when the held connect goes
    // on.
    f.h.tunnel->script("stage", {"disconnected", "connected"});
    f.h.server.release();

    QVERIFY(spinUntil([&] { return f.text("connectLabel") == QStringLiteral("DISCONNECT"); }));
    QCOMPARE(f.text("chipLabel"), QStringLiteral("PROTECTED"));
    QCOMPARE(f.text("homeCaption"), QStringLiteral("ENCRYPTED · SPLIT-TUNNEL"));
    QCOMPARE(f.text("statusLine"), QStringLiteral("Защищенное соединение активно"));
    QVERIFY(!f.visible("connectSpinner"));
    QCOMPARE(f.h.server.requests("POST", "/api/v1/vpn/connect").size(), 1);
    QCOMPARE(f.root->property("intensity").toReal(), 1.0);
}

// The client starts with an active subscription, so it is the server's 402 for the config, after
// an accepted connect, that has to move the user to the payment pane.
void ScreensQmlTest::refusalForWantOfSubscriptionSwitchesPane()
{
    ScreenFixture f;
    f.h.startSignedIn(subscriptionAnswer(true));
    f.h.initTunnel();
    f.h.server.route("POST", "/api/v1/vpn/connect", HttpResponse::json(200, {}));
    f.h.server.route("GET", "/api/v1/vpn/config", HttpResponse::json(402, {{"error", "payment required"}}));
    QVERIFY(f.load("HomeScreen"));

    f.click("connectButton");

    QVERIFY(spinUntil([&] { return f.item("payButton") != nullptr; }));
    QVERIFY(f.flag("navTile1", "selected"));
    // Gives a late message the chance to arrive before the check that none was shown.
    processEvents();
    QVERIFY(f.h.shown.isEmpty());
    QVERIFY(!f.h.controller.busy());
}

void ScreensQmlTest::settingsOffRowDisappearsAndLogoutWithTunnelUp()
{
    ScreenFixture f;
    f.h.startSignedIn(subscriptionAnswer(true, true));
    f.h.initTunnel();
    f.h.routeConnect();
    // The tunnel is brought up before the screen loads, so that the logout at the end has a
    // connection to stop.
    f.h.tunnel->script("stage", {"disconnected", "connected"});
    awaitTask(f.h.controller.toggleVpn());
    QVERIFY(f.load("HomeScreen"));

    f.click("navTile2");
    QVERIFY(f.visible("settingsHeading"));
    QCOMPARE(f.text("accountLogin"), QStringLiteral("ALICE"));
    QCOMPARE(f.text("subscriptionState"), QStringLiteral("ACTIVE"));
    QVERIFY(f.visible("autoRenewRow"));

    f.h.server.route("POST", "/api/v1/subscription/cancel-autorenew", HttpResponse::json(200, {}));
    // Replaces the earlier subscription answer before the click, since the row is expected to
    // vanish once renewal is off.
    f.h.server.route("GET", "/api/v1/subscription", HttpResponse::json(200, subscriptionAnswer(true, false)));
    f.click("offButton");
    QVERIFY(spinUntil([&] { return !f.visible("autoRenewRow"); }));
    QCOMPARE(f.h.shown, QStringList{QStringLiteral("Автопродление отключено")});

    // Drops the requests made so far; the exact comparison below then covers the logout alone,
    // which must send the disconnect and nothing else.
    f.h.server.clearRequests();
    f.h.tunnel->script("stage", {"disconnected"});
    f.click("logoutButton");
    QVERIFY(spinUntil([&] { return f.h.router.location() == QStringLiteral("/auth"); }));
    QCOMPARE(f.h.requestLines(), QList<QByteArray>{"POST /api/v1/vpn/disconnect"});
    QCOMPARE(f.h.controller.vpnState(), VpnConnectionState::disconnected);
    QVERIFY(!f.h.controller.isSignedIn());
}

// The tests open a window, so they need the GUI application object that QTEST_MAIN creates.
QTEST_MAIN(ScreensQmlTest)
#include "test_screens_qml.moc"
