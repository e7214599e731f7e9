// The real screens, reached the way a keyboard-only user and a screen reader reach them: the
// whole window as the client shows it (the route view over the real controller, an HTTPS test
// backend and a scripted tunnel), driven by key events alone, and the names that the
// accessibility interfaces hand to a screen reader.

#include "window_fixture.h"

#include <QAccessible>
#include <QQuickItem>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <functional>

Q_IMPORT_QML_PLUGIN(Vant_ScreensPlugin)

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
    void tabOrderOnEveryScreen_data();
    void tabOrderOnEveryScreen();
    void firstStartToSignOutWithKeysOnly();
    void connectButtonKeepsFocusAndTakesEnter();
    void accessibleRolesAndNames_data();
    void accessibleRolesAndNames();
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
    QTest::newRow("sign-in") << Setup(signedOut) << "" << ""
                             << QStringList{"signInTab", "registerTab", "loginField", "passwordField", "submitButton"};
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

    f.disconnectWith(Qt::Key_Return);
    QVERIFY(spinUntil([&] { return f.text("connectLabel") == QStringLiteral("CONNECT"); }));
    QCOMPARE(f.h.server.requests("POST", "/api/v1/vpn/connect").size(), 1);
    QCOMPARE(f.h.server.requests("POST", "/api/v1/vpn/disconnect").size(), 1);
    QCOMPARE(f.focused(), QStringLiteral("connectButton"));
}

void KeyboardWalkTest::accessibleRolesAndNames_data()
{
    addScreenColumns();
    QTest::addColumn<QString>("item");
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("description");

    const Setup home = [](WindowFixture& f) { signedIn(f, subscriptionAnswer(true, true)); };
    const Setup noSubscription = [](WindowFixture& f) { signedIn(f, subscriptionAnswer(false)); };
    const int button = QAccessible::Button;
    const int tab = QAccessible::PageTab;
    const int field = QAccessible::EditableText;

    QTest::newRow("skip") << Setup(firstStart) << "" << "" << "skipButton" << button << "SKIP" << "";
    QTest::newRow("next") << Setup(firstStart) << "" << "" << "nextButton" << button << "ДАЛЕЕ" << "";
    QTest::newRow("sign-in tab") << Setup(signedOut) << "" << "" << "signInTab" << tab << "ВХОД" << "";
    QTest::newRow("registration tab") << Setup(signedOut) << "" << "" << "registerTab" << tab << "РЕГИСТРАЦИЯ" << "";
    QTest::newRow("login") << Setup(signedOut) << "" << "" << "loginField" << field << "Login" << "";
    // Qt hands no text of a password field to a screen reader; it reads as a password edit.
    QTest::newRow("password") << Setup(signedOut) << "" << "" << "passwordField" << field << "" << "";
    QTest::newRow("submit") << Setup(signedOut) << "" << "" << "submitButton" << button << "ВОЙТИ" << "";
    QTest::newRow("home tile") << home << "" << "" << "navTile0" << button << "Главная" << "";
    QTest::newRow("subscription tile") << home << "" << "" << "navTile1" << button << "Подписка" << "";
    QTest::newRow("settings tile") << home << "" << "" << "navTile2" << button << "Настройки" << "";
    QTest::newRow("connect") << home << "" << "" << "connectButton" << button << "CONNECT" << "Нажмите для подключения";
    QTest::newRow("status chip") << home << "" << "" << "statusChip" << int(QAccessible::Indicator) << "READY TO CONNECT"
                                 << "Состояние подключения";
    QTest::newRow("buy") << noSubscription << "" << "" << "buyButton" << button << "BUY" << "";
    QTest::newRow("pay") << noSubscription << "" << "navTile1" << "payButton" << button << "ОПЛАТИТЬ" << "";
    QTest::newRow("renewal off") << home << "" << "navTile2" << "offButton" << button << "OFF" << "";
    QTest::newRow("sign-out") << home << "" << "navTile2" << "logoutButton" << button << "LOGOUT" << "";
    QTest::newRow("back") << home << "SettingsScreen" << "" << "backButton" << button << "Назад" << "";
}

// What a screen reader is told about every control: its role, its name (the visible caption,
// or a Russian name where there is none) and, where it helps, a description.
void KeyboardWalkTest::accessibleRolesAndNames()
{
    QFETCH(QString, item);
    QFETCH(int, role);
    QFETCH(QString, name);
    QFETCH(QString, description);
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

}

QTEST_MAIN(KeyboardWalkTest)
#include "test_keyboard_walk.moc"
