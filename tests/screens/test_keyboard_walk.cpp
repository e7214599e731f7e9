// The real screens, reached the way a keyboard-only user and a screen reader reach them: the
// whole window as the client shows it (the route view over the real controller, an HTTPS test
// backend and a scripted tunnel), driven by key events alone, and the names that the
// accessibility interfaces hand to a screen reader.

#include "window_fixture.h"

#include "shell/qml_engine.h"

#include <QAccessible>
#include <QImage>
#include <QQuickItem>
#include <QTest>

#include <algorithm>
#include <cstdlib>
#include <functional>

using namespace vant;
using namespace vant::test;

namespace {

using Setup = std::function<void(WindowFixture&)>;

void firstStart(WindowFixture& f)
{
    f.h.tunnel->script("stage", {"disconnected"});
    awaitTask(f.h.controller.bootstrap());
}

void signedOut(WindowFixture& f) { f.h.startSignedOut(); }

void signedIn(WindowFixture& f, const QJsonObject& subscription)
{
    f.h.startSignedIn(subscription);
    f.h.initTunnel();
}

// Selects a pane of the shell with the keyboard.
void openPane(WindowFixture& f, const QString& tile)
{
    QVERIFY(f.tabTo(tile));
    f.key(Qt::Key_Space);
}

// The accessible interface of the item of that name (or of the editor inside a text field).
QAccessibleInterface* accessible(WindowFixture& f, const QString& name)
{
    QQuickItem* i = f.item(name);
    if (!i)
        return nullptr;
    if (QVariant input = i->property("input"); input.isValid())  // VantTextField: its editor
        i = input.value<QQuickItem*>();
    return QAccessible::queryAccessibleInterface(i);
}

}  // namespace

Q_DECLARE_METATYPE(Setup)

class KeyboardWalkTest : public QObject {
    Q_OBJECT

private slots:
    // The client's own scene graph: what it draws (and mis-draws) is what the user sees.
    void initTestCase() { chooseSceneGraph(); }
    void tabOrderOnEveryScreen_data();
    void tabOrderOnEveryScreen();
    void firstStartToSignOutWithKeysOnly();
    void connectButtonKeepsFocusAndTakesEnter();
    void focusAfterEveryChange_data();
    void focusAfterEveryChange();
    void accessibleRolesAndNames_data();
    void accessibleRolesAndNames();
    void passwordFieldIsNamedAndMasked();
    void windowCornerStaysClear_data();
    void windowCornerStaysClear();
};

// Each row: the controller's state, then the window is loaded (the route view, or one screen on
// its own) and, with the keyboard, a pane of the shell opened.
void addScreenColumns()
{
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<QString>("screen");
    QTest::addColumn<QString>("pane");
}

void showScreen(WindowFixture& f)
{
    QFETCH(Setup, setup);
    QFETCH(QString, screen);
    QFETCH(QString, pane);
    setup(f);
    QVERIFY(f.load(screen));
    if (!pane.isEmpty())
        openPane(f, pane);
}

void KeyboardWalkTest::tabOrderOnEveryScreen_data()
{
    addScreenColumns();
    QTest::addColumn<QStringList>("cycle");

    const QStringList tiles{"navTile0", "navTile1", "navTile2"};
    const Setup noSubscription = [](WindowFixture& f) {
        signedIn(f, {{"active", false}, {"price", QJsonObject{{"amount", "0"}}}});
    };
    const Setup active = [](WindowFixture& f) { signedIn(f, subscriptionAnswer(true, true)); };

    QTest::newRow("onboarding") << Setup(firstStart) << "" << "" << QStringList{"skipButton", "nextButton"};
    // The focus starts in the login field.
    QTest::newRow("sign-in") << Setup(signedOut) << "" << ""
                             << QStringList{"passwordField", "submitButton", "signInTab", "registerTab", "loginField"};
    // Without a subscription the round button is disabled and left out; "BUY" is reachable.
    QTest::newRow("home, no subscription") << noSubscription << "" << "" << tiles + QStringList{"buyButton"};
    QTest::newRow("home, active") << active << "" << "" << tiles + QStringList{"connectButton"};
    // Opening a pane leaves the focus on its tile; the cycle goes on from there.
    QTest::newRow("subscription pane") << noSubscription << "" << "navTile1"
                                       << QStringList{"navTile2", "payButton", "navTile0", "navTile1"};
    QTest::newRow("settings pane") << active << "" << "navTile2"
                                   << QStringList{"offButton", "logoutButton"} + tiles;
    QTest::newRow("settings screen") << active << "SettingsScreen" << ""
                                     << QStringList{"backButton", "offButton", "logoutButton"};
}

// Tab visits every control of a screen once, top to bottom and left to right, then comes
// round again; Shift+Tab goes back the same way.
void KeyboardWalkTest::tabOrderOnEveryScreen()
{
    QFETCH(QStringList, cycle);
    WindowFixture f;
    showScreen(f);
    if (QTest::currentTestFailed())
        return;

    QCOMPARE(f.tabCycle(), cycle);
    // The cycle ended on its first stop; Shift+Tab goes to the last one.
    QCOMPARE(f.focused(), cycle.first());
    f.key(Qt::Key_Backtab, Qt::ShiftModifier);
    QCOMPARE(f.focused(), cycle.last());
}

// One user, keys only: the introduction, registration, payment, connect, disconnect, sign-out.
void KeyboardWalkTest::firstStartToSignOutWithKeysOnly()
{
    WindowFixture f;
    f.h.tunnel->script("stage", {"disconnected"});
    awaitTask(f.h.controller.bootstrap());
    QVERIFY(f.load());
    QVERIFY(f.at("/onboarding"));

    // Three slides: Enter steps through them and ends the introduction.
    QVERIFY(f.tabTo("nextButton"));
    f.key(Qt::Key_Return);
    f.key(Qt::Key_Return);
    QCOMPARE(f.text("nextButton"), QStringLiteral("НАЧАТЬ"));
    f.key(Qt::Key_Return);
    QVERIFY(spinUntil([&] { return f.at("/auth"); }));

    // Registration: the tab, the two fields (Enter moves on, then submits).
    f.h.server.route("POST", "/api/v1/auth/register", HttpResponse::json(200, authAnswer("tok-1", "alice")));
    f.h.server.routeSequence("GET", "/api/v1/subscription",
                             {HttpResponse::json(200, {{"active", false}, {"price", QJsonObject{{"amount", "0"}}}}),
                              HttpResponse::json(200, subscriptionAnswer(true))});
    QVERIFY(f.tabTo("registerTab"));
    f.key(Qt::Key_Space);
    QCOMPARE(f.text("submitButton"), QStringLiteral("СОЗДАТЬ АККАУНТ"));
    QVERIFY(f.tabTo("loginField"));
    f.type("alice");
    f.key(Qt::Key_Return);
    QCOMPARE(f.focused(), QStringLiteral("passwordField"));
    f.type("secret");
    f.key(Qt::Key_Return);
    QVERIFY(spinUntil([&] { return f.at("/home") && f.item("navTile0"); }));
    QCOMPARE(f.h.server.requests("POST", "/api/v1/auth/register").size(), 1);

    // Payment: the subscription tile, then the pay button; the shell returns home.
    f.h.server.route("POST", "/api/v1/payment/create", HttpResponse::json(200, {}));
    QVERIFY(f.tabTo("navTile1"));
    f.key(Qt::Key_Return);
    QVERIFY(f.item("payButton"));
    QVERIFY(f.tabTo("payButton"));
    f.key(Qt::Key_Space);
    QVERIFY(spinUntil([&] { return f.item("connectButton") != nullptr; }));
    QCOMPARE(f.h.shown, QStringList{QStringLiteral("Подписка активирована")});
    QVERIFY(f.h.controller.subscriptionActive());

    // Connect and disconnect with the round button.
    f.h.initTunnel();
    f.h.routeConnect();
    QVERIFY(f.tabTo("connectButton"));
    f.connectWith(Qt::Key_Space);
    QVERIFY(spinUntil([&] { return f.text("connectLabel") == QStringLiteral("DISCONNECT"); }));
    QVERIFY(f.tabTo("connectButton"));
    f.disconnectWith(Qt::Key_Space);
    QVERIFY(spinUntil([&] { return f.text("connectLabel") == QStringLiteral("CONNECT"); }));
    QVERIFY(spinUntil([&] { return f.h.server.requests("POST", "/api/v1/vpn/disconnect").size() == 1; }));

    // Sign out from the settings pane.
    QVERIFY(f.tabTo("navTile2"));
    f.key(Qt::Key_Space);
    QVERIFY(f.tabTo("logoutButton"));
    f.key(Qt::Key_Return);
    QVERIFY(spinUntil([&] { return f.at("/auth"); }));
    QVERIFY(!f.h.controller.isSignedIn());
}

// The round button is pressed again without moving the focus: it takes the focus back when
// it is enabled after its press, and Enter works as Space does.
void KeyboardWalkTest::connectButtonKeepsFocusAndTakesEnter()
{
    WindowFixture f;
    signedIn(f, subscriptionAnswer(true));
    f.h.routeConnect();
    QVERIFY(f.load());
    QVERIFY(f.tabTo("connectButton"));
    QVERIFY(f.item("connectFocusRing")->isVisible());

    f.connectWith(Qt::Key_Enter);
    QVERIFY(spinUntil([&] { return f.text("connectLabel") == QStringLiteral("DISCONNECT"); }));
    QVERIFY(spinUntil([&] { return f.item("connectButton")->isEnabled(); }));
    QCOMPARE(f.focused(), QStringLiteral("connectButton"));
    // Pressed from the keyboard, it keeps its ring.
    QVERIFY(f.item("connectFocusRing")->isVisible());

    f.disconnectWith(Qt::Key_Return);
    QVERIFY(spinUntil([&] { return f.text("connectLabel") == QStringLiteral("CONNECT"); }));
    QCOMPARE(f.h.server.requests("POST", "/api/v1/vpn/connect").size(), 1);
    QCOMPARE(f.h.server.requests("POST", "/api/v1/vpn/disconnect").size(), 1);
    QVERIFY(spinUntil([&] { return f.focused() == QStringLiteral("connectButton"); }));
    QVERIFY(f.item("connectFocusRing")->isVisible());
}

// One change of screen or pane, made with the keyboard, that waits until it is done.
using Change = Setup;

void KeyboardWalkTest::focusAfterEveryChange_data()
{
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<Change>("change");
    // The control that has the focus after the change, and whether it shows its ring.
    QTest::addColumn<QString>("focus");
    QTest::addColumn<bool>("ring");
    // The control that the first Tab after the change goes to (the Tab order goes on from there).
    QTest::addColumn<QString>("next");

    const Change none = [](WindowFixture&) {};
    const Setup active = [](WindowFixture& f) { signedIn(f, subscriptionAnswer(true, true)); };
    const Setup unpaid = [](WindowFixture& f) {
        signedIn(f, {{"active", false}, {"price", QJsonObject{{"amount", "149"}}}});
        f.h.server.route("POST", "/api/v1/payment/create", HttpResponse::json(200, {}));
    };

    QTest::newRow("first start") << Setup(firstStart) << none << "nextButton" << false << "skipButton";
    QTest::newRow("introduction ends") << Setup(firstStart)
                                       << Change([](WindowFixture& f) {
                                              QVERIFY(f.tabTo("nextButton"));
                                              for (int i = 0; i < 3; ++i)
                                                  f.key(Qt::Key_Return);
                                              QVERIFY(spinUntil([&] { return f.at("/auth"); }));
                                          })
                                       << "loginField" << false << "passwordField";
    QTest::newRow("signed in") << Setup(signedOut)
                               << Change([](WindowFixture& f) {
                                      f.h.server.route("POST", "/api/v1/auth/login", HttpResponse::json(200, authAnswer("tok-1")));
                                      f.h.server.route("GET", "/api/v1/subscription",
                                                       HttpResponse::json(200, subscriptionAnswer(true)));
                                      f.h.initTunnel();
                                      f.type("alice");
                                      f.key(Qt::Key_Tab);
                                      f.type("secret");
                                      f.key(Qt::Key_Return);
                                      QVERIFY(spinUntil([&] { return f.at("/home") && f.item("connectButton"); }));
                                  })
                               << "connectButton" << true << "navTile0";
    QTest::newRow("BUY opens the subscription pane") << unpaid
                                                     << Change([](WindowFixture& f) {
                                                            QVERIFY(f.tabTo("buyButton"));
                                                            f.key(Qt::Key_Space);
                                                            QVERIFY(spinUntil([&] { return f.item("payButton"); }));
                                                        })
                                                     << "payButton" << true << "navTile0";
    QTest::newRow("payment returns home") << unpaid
                                          << Change([](WindowFixture& f) {
                                                 QVERIFY(f.tabTo("navTile1"));
                                                 f.key(Qt::Key_Return);
                                                 QVERIFY(f.tabTo("payButton"));
                                                 f.h.server.route("GET", "/api/v1/subscription",
                                                                  HttpResponse::json(200, subscriptionAnswer(true)));
                                                 f.key(Qt::Key_Return);
                                                 QVERIFY(spinUntil([&] { return f.enabled("connectButton"); }));
                                             })
                                          << "connectButton" << true << "navTile0";
    // The renewal switch goes away under the focus: the settings tile takes it.
    QTest::newRow("renewal switched off") << active
                                          << Change([](WindowFixture& f) {
                                                 f.h.server.route("POST", "/api/v1/subscription/cancel-autorenew",
                                                                  HttpResponse::json(200, {}));
                                                 f.h.server.route("GET", "/api/v1/subscription",
                                                                  HttpResponse::json(200, subscriptionAnswer(true, false)));
                                                 QVERIFY(f.tabTo("navTile2"));
                                                 f.key(Qt::Key_Return);
                                                 QVERIFY(f.tabTo("offButton"));
                                                 f.key(Qt::Key_Return);
                                                 QVERIFY(spinUntil([&] { return !f.visible("offButton"); }));
                                             })
                                          << "navTile2" << true << "logoutButton";
    QTest::newRow("signed out") << active
                                << Change([](WindowFixture& f) {
                                       QVERIFY(f.tabTo("navTile2"));
                                       f.key(Qt::Key_Return);
                                       QVERIFY(f.tabTo("logoutButton"));
                                       f.key(Qt::Key_Return);
                                       QVERIFY(spinUntil([&] { return f.at("/auth") && f.item("loginField"); }));
                                   })
                                << "loginField" << false << "passwordField";
}

// After every change of screen or pane the focus is on a control that makes sense there (the
// first Tab goes on from it, it does not start over), with its ring when the keyboard made the
// change, and Return or Space reach it.
void KeyboardWalkTest::focusAfterEveryChange()
{
    QFETCH(Setup, setup);
    QFETCH(Change, change);
    QFETCH(QString, focus);
    QFETCH(bool, ring);
    QFETCH(QString, next);
    WindowFixture f;
    setup(f);
    QVERIFY(f.load());
    change(f);
    if (QTest::currentTestFailed())
        return;

    QVERIFY2(spinUntil([&] { return f.focused() == focus; }), qPrintable(f.focused()));
    if (f.item(focus)->property("visualFocus").isValid())
        QCOMPARE(f.flag(focus, "visualFocus"), ring);
    f.key(Qt::Key_Tab);
    QCOMPARE(f.focused(), next);
}

void KeyboardWalkTest::accessibleRolesAndNames_data()
{
    addScreenColumns();
    QTest::addColumn<QString>("item");
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("description");
    QTest::addColumn<bool>("disabled");

    const Setup home = [](WindowFixture& f) { signedIn(f, subscriptionAnswer(true, true)); };
    const Setup noSubscription = [](WindowFixture& f) { signedIn(f, subscriptionAnswer(false)); };
    const int button = QAccessible::Button;
    const int tab = QAccessible::PageTab;
    const int field = QAccessible::EditableText;
    const int text = QAccessible::StaticText;

    QTest::newRow("skip") << Setup(firstStart) << "" << "" << "skipButton" << button << "Пропустить" << "" << false;
    QTest::newRow("next") << Setup(firstStart) << "" << "" << "nextButton" << button << "ДАЛЕЕ" << "" << false;
    QTest::newRow("sign-in tab") << Setup(signedOut) << "" << "" << "signInTab" << tab << "Вход" << "" << false;
    QTest::newRow("registration tab") << Setup(signedOut) << "" << "" << "registerTab" << tab << "Регистрация" << "" << false;
    QTest::newRow("login") << Setup(signedOut) << "" << "" << "loginField" << field << "Логин" << "" << false;
    // Qt hides the name of every password field; ours is named all the same.
    QTest::newRow("password") << Setup(signedOut) << "" << "" << "passwordField" << field << "Пароль" << "" << false;
    QTest::newRow("submit") << Setup(signedOut) << "" << "" << "submitButton" << button << "ВОЙТИ" << "" << false;
    QTest::newRow("home tile") << home << "" << "" << "navTile0" << button << "Главная" << "" << false;
    QTest::newRow("subscription tile") << home << "" << "" << "navTile1" << button << "Подписка" << "" << false;
    QTest::newRow("settings tile") << home << "" << "" << "navTile2" << button << "Настройки" << "" << false;
    QTest::newRow("connect") << home << "" << "" << "connectButton" << button << "Подключить VPN"
                             << "Нажмите для подключения" << false;
    // Without a subscription the round button cannot be pressed, and says so.
    QTest::newRow("connect, disabled") << noSubscription << "" << "" << "connectButton" << button << "Подключить VPN"
                                       << "" << true;
    QTest::newRow("status chip") << home << "" << "" << "statusChip" << int(QAccessible::StatusBar)
                                 << "Готово к подключению" << "Состояние подключения" << false;
    QTest::newRow("login line") << home << "" << "" << "homeLogin" << text << "Аккаунт: ALICE" << "" << false;
    QTest::newRow("subscription line") << home << "" << "" << "cardSummary" << text << "Подписка: до 14.01.2027" << ""
                                       << false;
    QTest::newRow("buy") << noSubscription << "" << "" << "buyButton" << button << "Купить подписку" << "" << false;
    QTest::newRow("pay") << noSubscription << "" << "navTile1" << "payButton" << button << "ОПЛАТИТЬ" << "" << false;
    QTest::newRow("price") << noSubscription << "" << "navTile1" << "priceText" << text << "Цена: 149 ₽ в месяц" << ""
                           << false;
    QTest::newRow("renewal off") << home << "" << "navTile2" << "offButton" << button << "Отключить автопродление" << ""
                                 << false;
    QTest::newRow("subscription state") << home << "" << "navTile2" << "subscriptionState" << text
                                        << "Подписка активна, автопродление включено" << "" << false;
    QTest::newRow("sign-out") << home << "" << "navTile2" << "logoutButton" << button << "Выйти из аккаунта" << ""
                              << false;
    QTest::newRow("back") << home << "SettingsScreen" << "" << "backButton" << button << "Назад" << "" << false;
}

// What a screen reader is told about every control and the texts that matter: its role, its
// Russian name (the visible caption where that is Russian), where it helps a description, and
// whether it can be used.
void KeyboardWalkTest::accessibleRolesAndNames()
{
    QFETCH(QString, item);
    QFETCH(int, role);
    QFETCH(QString, name);
    QFETCH(QString, description);
    QFETCH(bool, disabled);
    WindowFixture f;
    showScreen(f);
    if (QTest::currentTestFailed())
        return;
    // Offscreen there is no screen reader to switch accessibility on; switched on now, the
    // controls build their accessible roles and names as they would for one.
    QAccessible::setActive(true);

    QAccessibleInterface* iface = accessible(f, item);
    QVERIFY2(iface, qPrintable(item));
    QCOMPARE(int(iface->role()), role);
    QCOMPARE(iface->text(QAccessible::Name), name);
    if (!description.isEmpty())
        QCOMPARE(iface->text(QAccessible::Description), description);
    QVERIFY(!iface->state().invisible);
    QCOMPARE(bool(iface->state().passwordEdit), item == QStringLiteral("passwordField"));
    QCOMPARE(bool(iface->state().disabled), disabled);
}

// The password field reads as a named password field whose text is the bullets it shows: the
// password itself never reaches the accessibility interfaces (any program on the session's
// accessibility bus may read them).
void KeyboardWalkTest::passwordFieldIsNamedAndMasked()
{
    WindowFixture f;
    signedOut(f);
    QVERIFY(f.load());
    QAccessible::setActive(true);
    QVERIFY(f.tabTo("passwordField"));
    f.type("secret");

    QAccessibleInterface* iface = accessible(f, QStringLiteral("passwordField"));
    QVERIFY(iface);
    QCOMPARE(iface->text(QAccessible::Name), QStringLiteral("Пароль"));
    QVERIFY(iface->state().passwordEdit);
    QVERIFY(!iface->text(QAccessible::Value).contains(QStringLiteral("secret")));
    QAccessibleTextInterface* text = iface->textInterface();
    QVERIFY(text);
    QCOMPARE(text->characterCount(), 6);
    QCOMPARE(text->text(0, text->characterCount()), QString(6, QChar(0x25CF)));
}

void KeyboardWalkTest::windowCornerStaysClear_data()
{
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<Change>("change");

    const Setup active = [](WindowFixture& f) { signedIn(f, subscriptionAnswer(true, true)); };
    QTest::newRow("sign-in tab focused") << Setup(signedOut) << Change([](WindowFixture& f) {
        QVERIFY(f.tabTo("signInTab"));
        QTest::qWait(300);  // the focus glow of the style took this long to come up
    });
    QTest::newRow("navigation tiles clicked") << active << Change([](WindowFixture& f) {
        QVERIFY(f.click("navTile1"));
        QVERIFY(f.click("navTile0"));
        QTest::qWait(300);
    });
    QTest::newRow("text button focused") << active << Change([](WindowFixture& f) {
        QVERIFY(f.tabTo("navTile2"));
        f.key(Qt::Key_Space);
        QVERIFY(f.tabTo("offButton"));
        QTest::qWait(300);
    });
}

// Focusing or clicking a control draws nothing over the window's top-left corner (the style's
// ripple, drawn by the software scene graph, used to stand there as a grey disc or rounded
// rectangle).
void KeyboardWalkTest::windowCornerStaysClear()
{
    QFETCH(Setup, setup);
    QFETCH(Change, change);
    WindowFixture f;
    setup(f);
    QVERIFY(f.load());
    QTest::qWait(600);  // past the screen's fade-in
    // Above the sidebar's tiles (which show their own hover and selection).
    const QRect corner(0, 0, 200, 90);
    const QImage before = f.qml.render().copy(corner);
    change(f);
    if (QTest::currentTestFailed())
        return;
    const QImage after = f.qml.render().copy(corner);
    QCOMPARE(after.size(), before.size());
    int changed = 0;
    for (int y = 0; y < before.height(); ++y) {
        for (int x = 0; x < before.width(); ++x) {
            const QColor a = before.pixelColor(x, y), b = after.pixelColor(x, y);
            if (std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())}) > 6)
                ++changed;
        }
    }
    QCOMPARE(changed, 0);
}

QTEST_MAIN(KeyboardWalkTest)
#include "test_keyboard_walk.moc"
