// The window and tray service: the window options, close behaviour, tray menu and its keys.
#include "platform/desktop_qt_platform.h"
#include "platform/desktop_window_service.h"

#include "support/await.h"

#include <QAction>
#include <QMenu>
#include <QQuickWindow>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>

#include <QApplication>

namespace vant {

namespace {

// Records every call of the service, window and tray alike, in one log.
struct Log {
    // Calls in the order made. Because window and tray write to the same list, a test can check
    // the order between them, such as the tray going before the window on exit.
    QStringList calls;
};

// Stands in for the real window: actions are logged and change the flags below, while the three
// state queries are not logged, so expected lists hold actions only. Callbacks handed over by the
// service are kept for the tests to fire.
class FakeWindow : public DesktopWindow {
public:
    explicit FakeWindow(std::shared_ptr<Log> log) : log(std::move(log)) {}
    bool isFullScreen() const override { return fullScreen; }
    void leaveFullScreen() override { record("leaveFullScreen"); fullScreen = false; }
    bool isMaximized() const override { return maximized; }
    void unmaximize() override { record("unmaximize"); maximized = false; }
    bool isMinimized() const override { return minimized; }
    void restore() override { record("restore"); minimized = false; }
    void setTitleBarNormal() override { record("titleBarNormal"); }
    void setSize(QSize size) override { record(QStringLiteral("size %1x%2").arg(size.width()).arg(size.height())); }
    void centreOnPointerScreen() override { record("centre"); }
    void setMinimumSize(QSize size) override
    {
        record(QStringLiteral("minimumSize %1x%2").arg(size.width()).arg(size.height()));
    }
    void setTitle(const QString& title) override { record("title " + title); }
    void show() override { record("show"); visible = true; }
    void focus() override { record("focus"); }
    void hide() override { record("hide"); visible = false; }
    void minimize() override { record("minimize"); minimized = true; }
    // The handler is stored, not called; a test calls close() to act as the user pressing the
    // close button.
    void preventClose(std::function<void()> onClose) override { record("preventClose"); close = std::move(onClose); }
    void setIcon(const QString& path) override { record("window.icon " + path); }
    void whenFirstScreenShown(std::function<void()> shown) override
    {
        record("whenFirstScreenShown");
        firstScreen = std::move(shown);
    }
    void destroy() override { record("window.destroy"); }

    // What the window does once its first screen is on display.
    void showFirstScreen()
    {
        // The callback is taken out before it runs, so a second call does nothing unless the
        // service has registered again.
        if (auto shown = std::exchange(firstScreen, {}))
            shown();
    }

    void record(const QString& call) { log->calls.append(call); }

    std::shared_ptr<Log> log;
    bool fullScreen = false, maximized = false, minimized = false, visible = false;
    std::function<void()> close;
    std::function<void()> firstScreen;
};

// Writes to the same log as the window. The log entry for a menu says only that one was set, so
// the items themselves are kept in menus.
class FakeTray : public DesktopTray {
public:
    explicit FakeTray(std::shared_ptr<Log> log) : log(std::move(log)) {}
    bool isAvailable() const override { return available; }
    void setIcon(const QString& path) override { log->calls.append("tray.icon " + path); }
    void setToolTip(const QString& text) override { log->calls.append("tray.tooltip " + text); }
    void setMenu(const QList<TrayMenuItem>& items) override
    {
        log->calls.append("tray.menu");
        menus.append(items);
    }
    void popUpMenu() override { log->calls.append("tray.popUp"); }
    void listen(Events e) override
    {
        log->calls.append("tray.listen");
        events = std::move(e);
    }
    void destroy() override { log->calls.append("tray.destroy"); }

    std::shared_ptr<Log> log;
    bool available = true;
    QList<QList<TrayMenuItem>> menus;
    // The handlers are empty until listen() is called, which lets a test tell a tray that was
    // never set up from one in use.
    Events events;
};

// The order of the members matters: log is made first because the window and tray are built from
// it, and service comes last so that it is destroyed first, while both fakes still exist.
struct Fixture {
    std::shared_ptr<Log> log = std::make_shared<Log>();
    std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>(log);
    std::shared_ptr<FakeTray> tray = std::make_shared<FakeTray>(log);
    DesktopWindowService service;

    // Initialises and lets the ready-to-show set-up run; answers the calls made.
    QStringList showWindow()
    {
        service.initialize(window, tray);
        // initialize() only registers its callbacks and queues the rest; this turn of the event
        // loop runs the queued step that shows the window.
        test::processEvents();
        return takeCalls();
    }
    // The same, then the window shows its first screen (the tray is set up).
    QStringList start()
    {
        const QStringList calls = showWindow();
        window->showFirstScreen();
        // showWindow() has already emptied the log, so the second part holds just the calls made
        // by the tray set-up.
        return calls + takeCalls();
    }
    // Reads and clears in one step, so each check sees only what happened since the one before.
    QStringList takeCalls()
    {
        QStringList calls = log->calls;
        log->calls.clear();
        return calls;
    }
};

// A Qt resource path, so this copy is there whatever files lie beside the executable.
const QString builtInIcon = QStringLiteral(":/assets/tray_icon.ico");

}  // namespace

class TestDesktopWindowService : public QObject {
    Q_OBJECT

private slots:
    void initializeShowsTheWindowThenSetsUpTheTrayAfterTheFirstScreen()
    {
        Fixture f;
        // Calls initialize() directly, not through start(), to look at the log between the stages.
        f.service.initialize(f.window, f.tray);
        QVERIFY(f.service.isInitialized());
        // The window appears once the event loop runs; the tray and the icon wait for the
        // window's first screen, however many turns the event loop takes until then.
        QCOMPARE(f.takeCalls(), (QStringList{"preventClose", "whenFirstScreenShown"}));
        test::processEvents();
        QCOMPARE(f.takeCalls(), (QStringList{"titleBarNormal", "size 1024x680", "centre", "minimumSize 900x560",
                                             "title VANT", "show", "focus"}));
        test::processEvents();
        QCOMPARE(f.takeCalls(), QStringList{});
        QVERIFY(!f.service.isTraySetUp());

        f.window->showFirstScreen();
        // Asks the resolver for the expected path, so the test holds whether or not an icon lies
        // beside the test executable.
        const QString icon = DesktopWindowService::_resolveTrayIconPath(QCoreApplication::applicationDirPath());
        QCOMPARE(f.takeCalls(), (QStringList{"tray.icon " + icon, "window.icon " + icon, "tray.tooltip VANT",
                                             "tray.menu", "tray.listen"}));
        QVERIFY(f.service.isTraySetUp());
        // One setMenu call, with exactly the items of trayMenu().
        QCOMPARE(f.tray->menus, (QList<QList<TrayMenuItem>>{DesktopWindowService::trayMenu()}));
    }

    // The window's report comes after the service is gone (the service is one per process; a
    // test's goes first): nothing is called.
    void aFirstScreenAfterTheServiceIsGoneDoesNothing()
    {
        // Built without Fixture, since here the service has to end while the window and its stored
        // callback live on.
        auto log = std::make_shared<Log>();
        auto window = std::make_shared<FakeWindow>(log);
        auto tray = std::make_shared<FakeTray>(log);
        {
            DesktopWindowService service;
            service.initialize(window, tray);
        }
        // Drops what initialize() logged, so anything left at the end comes from the late
        // callback. Had that reached the destroyed service, it would be using freed state.
        log->calls.clear();
        window->showFirstScreen();
        QCOMPARE(log->calls, QStringList{});
    }

    void restoredWindowStatesAreUndone_data()
    {
        QTest::addColumn<bool>("fullScreen");
        QTest::addColumn<bool>("maximized");
        QTest::addColumn<bool>("minimized");
        QTest::addColumn<QStringList>("undone");
        QTest::newRow("full screen") << true << false << false << QStringList{"leaveFullScreen"};
        QTest::newRow("maximised") << false << true << false << QStringList{"unmaximize"};
        QTest::newRow("minimised") << false << false << true << QStringList{"restore"};
        // With several states at once the order is fixed: full screen, then maximised, then
        // minimised.
        QTest::newRow("all three") << true << true << true
                                   << QStringList{"leaveFullScreen", "unmaximize", "restore"};
    }

    void restoredWindowStatesAreUndone()
    {
        QFETCH(bool, fullScreen);
        QFETCH(bool, maximized);
        QFETCH(bool, minimized);
        QFETCH(QStringList, undone);
        Fixture f;
        // The flags have to be set before showWindow(), as the service looks at them while
        // preparing the window.
        f.window->fullScreen = fullScreen;
        f.window->maximized = maximized;
        f.window->minimized = minimized;
        QStringList calls = f.showWindow();
        // Cuts off the registrations made before the title bar call, which the first test covers.
        calls = calls.mid(calls.indexOf("titleBarNormal"));
        // The undoing comes after the title bar and before the size, so the size and position are
        // applied to a window in its normal state.
        const QStringList expected = QStringList{"titleBarNormal"} + undone
                                     + QStringList{"size 1024x680", "centre", "minimumSize 900x560", "title VANT",
                                                   "show", "focus"};
        QCOMPARE(calls, expected);
        QVERIFY(!f.window->fullScreen && !f.window->maximized && !f.window->minimized);
    }

    void aSecondInitializeDoesNothing()
    {
        Fixture f;
        f.start();
        // Shares the fixture's log, so a call to either tray would show up in the check below.
        auto otherTray = std::make_shared<FakeTray>(f.log);
        f.service.initialize(f.window, otherTray);
        test::processEvents();
        QCOMPARE(f.takeCalls(), QStringList{});
        QCOMPARE(f.tray->menus.size(), 1);
        // The handler is still empty: the second tray was never listened to, and the first keeps
        // its role.
        QVERIFY(!otherTray->events.leftButton);
    }

    void trayMenuItemsInOrder()
    {
        const QList<TrayMenuItem> menu = DesktopWindowService::trayMenu();
        QCOMPARE(menu.size(), 3);
        // The first field is the key the tray reports on a click; "show" and "exit" are the ones
        // the service acts on in trayEvents.
        QCOMPARE(menu[0], (TrayMenuItem{"show", TrayMenuItem::Kind::Normal, QStringLiteral("Открыть VANT"), true}));
        // Only the kind is checked: a separator has no label to show and cannot be clicked.
        QCOMPARE(menu[1].kind, TrayMenuItem::Kind::Separator);
        QCOMPARE(menu[2], (TrayMenuItem{"exit", TrayMenuItem::Kind::Normal, QStringLiteral("Закрыть"), true}));
    }

    void closingHidesOrMinimises_data()
    {
        QTest::addColumn<bool>("trayAvailable");
        QTest::addColumn<bool>("firstScreenShown");
        QTest::addColumn<QStringList>("calls");
        QTest::newRow("with a tray: hide") << true << true << QStringList{"hide"};
        // Without a tray a hidden window could not be brought back.
        QTest::newRow("without a tray: minimise") << false << true << QStringList{"minimize"};
        // The tray is available but has no icon yet, so a window hidden now would leave the user
        // nothing to click.
        QTest::newRow("tray not set up yet: minimise") << true << false << QStringList{"minimize"};
    }

    void closingHidesOrMinimises()
    {
        QFETCH(bool, trayAvailable);
        QFETCH(bool, firstScreenShown);
        QFETCH(QStringList, calls);
        Fixture f;
        // Set before the service starts, so the outcome is the same whether it asks at set-up or
        // on closing.
        f.tray->available = trayAvailable;
        if (firstScreenShown)
            f.start();
        else
            f.showWindow();
        // Calling an empty std::function throws, so a missing handler is reported here first.
        QVERIFY(f.window->close);
        f.window->close();
        QCOMPARE(f.takeCalls(), calls);
    }

    void trayEvents_data()
    {
        // "left" and "right" pick the mouse buttons; other text is passed on as the key of a
        // clicked menu item.
        QTest::addColumn<QString>("event");
        QTest::addColumn<bool>("minimized");
        QTest::addColumn<QStringList>("calls");
        QTest::newRow("left button") << "left" << false << QStringList{"show", "focus"};
        // A minimised window is restored before it is shown and focused; in the row above it is
        // not minimised and restore is left out.
        QTest::newRow("left button, minimised") << "left" << true << QStringList{"restore", "show", "focus"};
        QTest::newRow("right button") << "right" << false << QStringList{"tray.popUp"};
        QTest::newRow("show item") << "show" << false << QStringList{"show", "focus"};
        QTest::newRow("show item, minimised") << "show" << true << QStringList{"restore", "show", "focus"};
        // The tray icon goes before the window.
        QTest::newRow("exit item") << "exit" << false << QStringList{"tray.destroy", "window.destroy"};
        // A key the service does not know is ignored, with no call to the window or the tray.
        QTest::newRow("unknown item") << "other" << false << QStringList{};
    }

    void trayEvents()
    {
        QFETCH(QString, event);
        QFETCH(bool, minimized);
        QFETCH(QStringList, calls);
        Fixture f;
        f.start();
        // Starts from a hidden window, as after closing to the tray. The "hide" this logs is
        // discarded below; setting minimized directly logs nothing.
        f.window->hide();
        f.window->minimized = minimized;
        f.takeCalls();
        if (event == "left")
            f.tray->events.leftButton();
        else if (event == "right")
            f.tray->events.rightButton();
        else
            f.tray->events.menuItemClicked(event);
        QCOMPARE(f.takeCalls(), calls);
    }

    void trayIconPath_data()
    {
        QTest::addColumn<bool>("installed");
        QTest::newRow("installed beside the executable") << true;
        QTest::newRow("missing: the built-in copy") << false;
    }

    void trayIconPath()
    {
        QFETCH(bool, installed);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("assets/tray_icon.ico"));
        if (installed) {
            // Opening a file for writing does not create its directory, so that is made first.
            QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("assets")));
            // An empty file is enough: the resolver goes by the file being there, not by what it
            // holds. It is closed at the end of this block, before the path is resolved.
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        QCOMPARE(DesktopWindowService::_resolveTrayIconPath(dir.path()), installed ? path : builtInIcon);
    }

    // The Qt tray builds its menu from the items and reports clicks by key. Made and not yet
    // used, it holds no tray icon (nor asks the desktop's tray service anything).
    void qtTrayMenu()
    {
        QtDesktopTray tray;
        QVERIFY(!tray.icon());
        // destroy() is allowed before first use and must not create an icon just to remove it.
        tray.destroy();
        QVERIFY(!tray.icon());
        QStringList clicked;
        // Only menu clicks are of interest, so the button handlers stay empty; they must not be
        // called while they are.
        tray.listen({.leftButton = {}, .rightButton = {},
                     .menuItemClicked = [&](const QString& key) { clicked.append(key); }});
        tray.setMenu(DesktopWindowService::trayMenu());
        tray.setToolTip(QStringLiteral("VANT"));
        QCOMPARE(tray.icon()->toolTip(), QStringLiteral("VANT"));
        QCOMPARE(tray.icon()->contextMenu(), tray.menu());
        // The separator is an action too, so the indexes match those of trayMenu().
        const QList<QAction*> actions = tray.menu()->actions();
        QCOMPARE(actions.size(), 3);
        QCOMPARE(actions[0]->text(), QStringLiteral("Открыть VANT"));
        QVERIFY(actions[1]->isSeparator());
        QCOMPARE(actions[2]->text(), QStringLiteral("Закрыть"));
        // Triggered in reverse order, so the result shows that each action carries its own key:
        // "exit" comes first, then "show".
        actions[2]->trigger();
        actions[0]->trigger();
        QCOMPARE(clicked, (QStringList{"exit", "show"}));
    }

    // The Qt window reports the close button instead of closing.
    void qtWindowKeepsItsWindowOnClose()
    {
        // Declared before the wrapper, which is given a pointer to it, so the window outlives the
        // wrapper.
        QQuickWindow window;
        QtDesktopWindow desktop(&window);
        int closes = 0;
        desktop.preventClose([&] { ++closes; });
        desktop.setSize({1024, 680});
        desktop.setMinimumSize({900, 560});
        desktop.setTitle(QStringLiteral("VANT"));
        desktop.show();
        // Showing is asynchronous; the close below has to meet a window that is really on screen.
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // QWindow::close() returns false when the close event was not accepted, so the handler ran
        // and the window stayed.
        QVERIFY(!window.close());
        QCOMPARE(closes, 1);
        QVERIFY(window.isVisible());
        QCOMPARE(window.minimumSize(), QSize(900, 560));
        QCOMPARE(window.size(), QSize(1024, 680));
        QCOMPARE(window.title(), QStringLiteral("VANT"));
        // Keeping the window on close does not stop the service from hiding it itself.
        desktop.hide();
        QVERIFY(!window.isVisible());
    }
};

}  // namespace vant

// The Qt tray test builds a QMenu, which needs a QApplication, so the GUI-less main would not do
// here.
QTEST_MAIN(vant::TestDesktopWindowService)
#include "desktop_window_service_test.moc"
