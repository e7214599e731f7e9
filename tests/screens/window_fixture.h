#pragma once

// The client's window as the user has it: the route view with the real screens of
// Vant.Screens in a 1024 × 680 offscreen window, wired to a controller, a router and a message
// queue, and the ways a user reaches its controls (keys, mouse clicks) and reads it (the items'
// texts, found by object name).

#include "screens_harness.h"

#include "screens/state/app_scope.h"
#include "support/await.h"
#include "ui_foundation/qml_harness.h"

#include <QObject>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStringList>
#include <QTest>

namespace vant::test {

// A loaded window over the given controller, router and message queue.
class LoadedWindow {
public:
    QmlHarness qml;
    QQuickItem* root = nullptr;
    // What the window's message bar showed, read from its text item at each new message.
    QStringList barTexts;

    LoadedWindow(AppController& controller, Router& router, SnackBarQueue& messages) : _messages(messages)
    {
        AppScope::instance()->setController(&controller);
        AppScope::instance()->setRouter(&router);
        AppScope::instance()->setScreensBase(QUrl(QStringLiteral("qrc:/qt/qml/Vant/Screens/")));
        AppSnackBar::setQueueResolver([&messages](QObject* context) -> SnackBarQueue* {
            auto* item = qobject_cast<QQuickItem*>(context);
            return item && item->window() ? &messages : nullptr;
        });
    }
    ~LoadedWindow()
    {
        QObject::disconnect(_recording);
        _messages.setParent(nullptr);  // the window must not delete a queue it does not own
        AppScope::instance()->setController(nullptr);
        AppScope::instance()->setRouter(nullptr);
        AppScope::instance()->setScreensBase({});
    }
    LoadedWindow(const LoadedWindow&) = delete;
    LoadedWindow& operator=(const LoadedWindow&) = delete;

    // The route view by default; `screen` loads one screen of Vant.Screens on its own.
    bool load(const QString& screen = {})
    {
        const QString body = screen.isEmpty() ? QStringLiteral("RouteView { location: AppScope.router ? AppScope.router.location : \"/home\" }")
                                              : QStringLiteral("import Vant.Screens\n%1 {}").arg(screen);
        root = qml.load(body, {1024, 680});
        return root != nullptr;
    }

    // The route view under the window's message bar, as the main window lays them out; the
    // bar shows the given queue (it becomes the window's queue); what it shows is recorded in
    // `barTexts`.
    bool loadWithMessageBar()
    {
        _messages.setParent(qml.window());
        QQmlEngine::setObjectOwnership(&_messages, QQmlEngine::CppOwnership);
        root = qml.load(QStringLiteral("Item {\n"
                                       "    RouteView { anchors.fill: parent; location: AppScope.router ? AppScope.router.location : \"/home\" }\n"
                                       "    SnackBarHost {}\n"
                                       "}"),
                        {1024, 680});
        if (!root || !item(QStringLiteral("messageText")))
            return false;
        _recording = QObject::connect(&_messages, &SnackBarQueue::shown, [this] {
            if (visible(QStringLiteral("messageBar")))
                barTexts.append(text(QStringLiteral("messageText")));
        });
        return true;
    }

    // The visible tree first, then the QObject tree: items made by repeaters and loaders are
    // not always QObject children of the root, and an item outside the visible tree is no one's
    // child item.
    QQuickItem* item(const QString& name) const
    {
        if (QQuickItem* found = root ? findItem(root, name) : nullptr)
            return found;
        return qml.find<QQuickItem>(name);
    }

    // The named control that holds the keyboard focus: the focused item or the nearest of its
    // ancestors with a name (a text field's focus sits on the editor inside it). Empty: none.
    QString focused() const
    {
        for (QQuickItem* i = qml.window()->activeFocusItem(); i && i != root; i = i->parentItem()) {
            if (!i->objectName().isEmpty())
                return i->objectName();
        }
        return {};
    }

    void key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QTest::keyClick(qml.window(), Qt::Key(key), modifiers);
    }
    void type(const QByteArray& text)
    {
        for (char c : text)
            QTest::keyClick(qml.window(), c);
    }

    // Presses Tab until the control of that name has the focus (at most `limit` presses).
    bool tabTo(const QString& name, int limit = 12)
    {
        for (int i = 0; i < limit; ++i) {
            key(Qt::Key_Tab);
            if (focused() == name)
                return true;
        }
        return false;
    }

    // The focus stops of one full Tab cycle, starting after the focused control (or from the
    // window when nothing is focused), until a stop comes round again.
    QStringList tabCycle(int limit = 16)
    {
        QStringList stops;
        for (int i = 0; i < limit; ++i) {
            key(Qt::Key_Tab);
            const QString now = focused();
            if (stops.contains(now))
                break;
            stops.append(now);
        }
        return stops;
    }

    // A mouse click in the middle of the named control; false when it is not there to be
    // clicked (missing, hidden or disabled).
    bool click(const QString& name)
    {
        QQuickItem* i = item(name);
        if (!i || !i->isVisible() || !i->isEnabled())
            return false;
        clickOn(*i);
        return true;
    }
    // A mouse click in the middle of the item, whether it takes it or not.
    void clickOn(const QQuickItem& i)
    {
        const QPointF centre = i.mapToScene(QPointF(i.width() / 2, i.height() / 2));
        QTest::mouseClick(qml.window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    }

    QString text(const QString& name) const
    {
        QQuickItem* i = item(name);
        return i ? i->property("text").toString() : QStringLiteral("<no %1>").arg(name);
    }
    bool visible(const QString& name) const
    {
        QQuickItem* i = item(name);
        return i && i->isVisible();
    }
    bool enabled(const QString& name) const
    {
        QQuickItem* i = item(name);
        return i && i->isVisible() && i->isEnabled();
    }
    bool flag(const QString& name, const char* property) const
    {
        QQuickItem* i = item(name);
        return i && i->property(property).toBool();
    }

private:
    SnackBarQueue& _messages;
    QMetaObject::Connection _recording;
};

struct HarnessHolder {
    ScreensHarness h;
};

// The route view with the real screens, following the harness's router.
struct WindowFixture : HarnessHolder, LoadedWindow {
    WindowFixture() : LoadedWindow(h.controller, h.router, h.messages) {}

    // Presses the focused round button with `k` while the tunnel is down; the helper reports
    // the tunnel up once the backend has been asked for the session.
    void connectWith(int k)
    {
        h.server.hold();
        key(k);
        QVERIFY(spinUntil([&] { return h.server.heldCount() == 1; }));
        h.tunnel->script("stage", {"disconnected", "connected"});
        h.server.release();
        QVERIFY(spinUntil([&] { return h.controller.vpnState() == VpnConnectionState::connected; }));
    }

    // The same while the tunnel is up; the helper reports it down once it was told to stop.
    void disconnectWith(int k)
    {
        h.tunnel->hold(QStringLiteral("stop"));
        key(k);
        QVERIFY(spinUntil([&] { return h.tunnel->pending(QStringLiteral("stop")) == 1; }));
        h.tunnel->script("stage", {"disconnected"});
        h.tunnel->release(QStringLiteral("stop"));
        QVERIFY(spinUntil([&] { return h.controller.vpnState() == VpnConnectionState::disconnected; }));
    }

    bool at(const QString& path) const { return h.router.location() == path; }
};

}  // namespace vant::test
