// Transient messages: one after another in request order, each for the display time, never for
// a screen that has gone, and the message bar's place in the window.
#include "qml_harness.h"

#include "support/await.h"
#include "support/fake_delay.h"
#include "theme/app_theme.h"
#include "theme/snack_bar_host.h"
#include "utils/app_snack_bar.h"

#include <QPointer>
#include <QSignalSpy>
#include <QTest>

using namespace vant;
using namespace std::chrono_literals;

namespace {

// Gives a window its queue with the given delay (the checks drive the display time): the
// queue the host finds is the window's direct child.
SnackBarQueue* installQueue(QQuickWindow* window, Delay delay)
{
    delete window->findChild<SnackBarQueue*>(QString(), Qt::FindDirectChildrenOnly);
    return new SnackBarQueue(std::move(delay), window);
}

}  // namespace

class SnackBarTest : public QObject {
    Q_OBJECT

private slots:
    void messagesFollowOneAnotherInRequestOrder()
    {
        test::FakeDelay delay;
        SnackBarQueue queue(delay.delay());
        QStringList shown;
        QList<bool> showingWhenShown;
        connect(&queue, &SnackBarQueue::shown, this, [&](const QString& message) {
            shown.append(message);
            showingWhenShown.append(queue.showing());
        });

        queue.enqueue(QStringLiteral("Подписка активирована"));
        queue.enqueue(QStringLiteral("Автопродление отключено"));
        queue.enqueue(QStringLiteral("third"));
        // The first is on screen at once; the others wait for it.
        QCOMPARE(queue.current(), QStringLiteral("Подписка активирована"));
        QVERIFY(queue.showing());
        QCOMPARE(queue.waiting(), 2);

        QVERIFY(test::spinUntil([&] { return !queue.showing() && queue.waiting() == 0; }));
        QCOMPARE(shown, (QStringList{QStringLiteral("Подписка активирована"), QStringLiteral("Автопродление отключено"),
                                     QStringLiteral("third")}));
        QCOMPARE(showingWhenShown, (QList<bool>{true, true, true}));
        QCOMPARE(delay.requested(), (QList<std::chrono::milliseconds>{4000ms, 4000ms, 4000ms}));
    }

    void aMessageArrivingLaterWaitsForTheOneOnScreen()
    {
        test::FakeDelay delay;
        SnackBarQueue queue(delay.delay());
        queue.enqueue(QStringLiteral("first"));
        queue.enqueue(QStringLiteral("second"));
        // Still the first while its time runs.
        QCOMPARE(queue.current(), QStringLiteral("first"));
        QVERIFY(test::spinUntil([&] { return queue.current() == QStringLiteral("second"); }));
        QVERIFY(test::spinUntil([&] { return !queue.showing(); }));
        // The queue starts again for a message after a quiet spell.
        queue.enqueue(QStringLiteral("later"));
        QCOMPARE(queue.current(), QStringLiteral("later"));
        QVERIFY(queue.showing());
        QVERIFY(test::spinUntil([&] { return !queue.showing(); }));
        QCOMPARE(delay.count(), 3);
    }

    void aQueueDestroyedWhileShowingEndsQuietly()
    {
        test::FakeDelay delay;
        auto* queue = new SnackBarQueue(delay.delay());
        queue->enqueue(QStringLiteral("first"));
        queue->enqueue(QStringLiteral("second"));
        delete queue;
        test::processEvents();
        QCOMPARE(delay.count(), 1);
    }

    // A screen calls AppSnackBar::text with itself; the message goes to its window's queue,
    // and nowhere once the screen is no longer in the window.
    void onlyAMountedScreenShowsMessages()
    {
        test::QmlHarness harness;
        QQuickItem* root = harness.load(QStringLiteral("Item { Item { objectName: 'screen' } }"));
        QVERIFY(root);
        test::FakeDelay delay;
        SnackBarQueue* queue = installQueue(harness.window(), delay.delay());
        QSignalSpy shown(queue, &SnackBarQueue::shown);

        QPointer<QQuickItem> screen = harness.find(QStringLiteral("screen"));
        QVERIFY(screen);
        AppSnackBar::text(screen, QStringLiteral("mounted"));
        QCOMPARE(shown.count(), 1);
        QCOMPARE(shown.at(0).at(0).toString(), QStringLiteral("mounted"));

        screen->setParentItem(nullptr);  // the user left the screen
        AppSnackBar::text(screen, QStringLiteral("left"));
        delete screen.data();
        AppSnackBar::text(screen, QStringLiteral("destroyed"));
        AppSnackBar::text(nullptr, QStringLiteral("nothing"));
        QVERIFY(test::spinUntil([&] { return !queue->showing(); }));
        QCOMPARE(shown.count(), 1);
        QCOMPARE(delay.count(), 1);
    }

    void qmlScreensCallTheSingleton()
    {
        test::QmlHarness harness;
        QQuickItem* root = harness.load(QStringLiteral(R"(
            Item {
                id: screen
                function report(text) { AppSnackBar.text(screen, text) }
            })"));
        QVERIFY(root);
        test::FakeDelay delay;
        SnackBarQueue* queue = installQueue(harness.window(), delay.delay());
        QMetaObject::invokeMethod(root, "report", Q_ARG(QVariant, QStringLiteral("Ошибка")));
        QCOMPARE(queue->current(), QStringLiteral("Ошибка"));
        QVERIFY(queue->showing());
        QVERIFY(test::spinUntil([&] { return !queue->showing(); }));
    }

    // The bar floats 12 above the bottom edge and 12 from both sides, in the message-bar look.
    void messageBarPlacementAndLook()
    {
        test::QmlHarness harness;
        test::FakeDelay delay;
        SnackBarQueue* queue = installQueue(harness.window(), delay.delay());
        QQuickItem* root = harness.load(QStringLiteral("Item { SnackBarHost { objectName: 'host' } }"), {900, 560});
        QVERIFY(root);
        QQuickItem* bar = harness.find(QStringLiteral("messageBar"));
        QVERIFY(bar);
        QVERIFY(!bar->isVisible());

        queue->enqueue(QStringLiteral("Автопродление отключено"));
        QVERIFY(bar->isVisible());
        const QRectF inWindow = bar->mapRectToScene(QRectF(0, 0, bar->width(), bar->height()));
        QCOMPARE(inWindow.left(), 12.0);
        QCOMPARE(inWindow.right(), 900.0 - 12);
        QCOMPARE(inWindow.bottom(), 560.0 - 12);
        QCOMPARE(bar->property("radius").toReal(), 14.0);
        QCOMPARE(bar->property("color").value<QColor>().rgba(), palette::raisedSurface);
        QQuickItem* text = harness.find(QStringLiteral("messageText"));
        QCOMPARE(text->property("text").toString(), QStringLiteral("Автопродление отключено"));
        QCOMPARE(text->property("color").value<QColor>().rgba(), palette::accent);
        QCOMPARE(text->property("font").value<QFont>().family(), QStringLiteral("JetBrains Mono"));
        QCOMPARE(text->property("font").value<QFont>().pixelSize(), 12);
        // When its time is over the bar goes.
        QVERIFY(test::spinUntil([&] { return !queue->showing(); }));
        QVERIFY(test::spinUntil([&] { return !bar->isVisible(); }));
    }
};

QTEST_MAIN(SnackBarTest)
#include "snack_bar_test.moc"
