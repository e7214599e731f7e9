// The decorative components in a window: layers, sizes, the rings' clock, click-through.
#include "qml_harness.h"

#include "support/await.h"
#include "theme/app_theme.h"
#include "widgets/painted_items.h"

#include <QPointer>
#include <QQmlProperty>
#include <QSignalSpy>
#include <QTest>
#include <QVariantAnimation>

using namespace vant;

class WidgetsTest : public QObject {
    Q_OBJECT

private slots:
    void logoLayout_data()
    {
        QTest::addColumn<QString>("qml");
        QTest::addColumn<bool>("markShown");
        QTest::addColumn<qreal>("markSide");
        QTest::addColumn<qreal>("wordX");
        QTest::newRow("sign-in: mark 28, gap 9.8") << "VantLogo { letterSize: 36; letterSpacing: 8; mark: true; markSize: 28 }"
                                                 << true << 28.0 << 37.8;
        QTest::newRow("onboarding: mark 22") << "VantLogo { letterSize: 20; letterSpacing: 4; mark: true; markSize: 22 }"
                                             << true << 22.0 << 22 * 1.35;
        QTest::newRow("no mark: word alone") << "VantLogo { letterSize: 44; letterSpacing: 10; mark: false; markSize: 28 }"
                                             << false << 0.0 << 0.0;
    }

    void logoLayout()
    {
        QFETCH(QString, qml);
        QFETCH(bool, markShown);
        QFETCH(qreal, markSide);
        QFETCH(qreal, wordX);
        test::QmlHarness harness;
        QQuickItem* root = harness.load(QStringLiteral("Item { ") + qml + " }");
        QVERIFY(root);
        auto* mark = harness.find(QStringLiteral("logoMark"));
        auto* word = harness.find<LogoWordmark>(QStringLiteral("logoWord"));
        QVERIFY(mark && word);
        QCOMPARE(mark->isVisible(), markShown);
        if (markShown) {
            QCOMPARE(mark->width(), markSide);
            QCOMPARE(mark->height(), markSide);
        }
        QVERIFY(qAbs(word->x() - wordX) < 1e-9);
        QVERIFY(word->width() > 0 && word->height() > 0);
    }

    // The word shows the gradient: mint towards the top-left, cyan towards the bottom-right,
    // clear between the letters.
    void logoWordCarriesTheGradient()
    {
        test::QmlHarness harness;
        QQuickItem* root = harness.load(QStringLiteral(
            "Rectangle { color: 'black'; VantLogo { objectName: 'logo'; letterSize: 72; letterSpacing: 10 } }"));
        QVERIFY(root);
        auto* word = harness.find<LogoWordmark>(QStringLiteral("logoWord"));
        const QImage frame = harness.render();
        QVERIFY(!frame.isNull());
        const QRect bounds = word->mapRectToScene(QRectF(0, 0, word->width(), word->height())).toAlignedRect();
        int inked = 0;
        double blueLeft = 0, blueRight = 0;
        int countLeft = 0, countRight = 0;
        for (int y = bounds.top(); y < bounds.bottom(); ++y)
            for (int x = bounds.left(); x < bounds.right(); ++x) {
                const QColor c = frame.pixelColor(x, y);
                if (c.green() < 200)
                    continue;  // background or an edge
                ++inked;
                QVERIFY2(c.red() < 40, qPrintable(c.name()));  // never white: the letters are tinted
                if (x < bounds.left() + bounds.width() / 4) {
                    blueLeft += c.blue();
                    ++countLeft;
                } else if (x > bounds.right() - bounds.width() / 4) {
                    blueRight += c.blue();
                    ++countRight;
                }
            }
        QVERIFY(inked > 100);
        QVERIFY(countLeft > 0 && countRight > 0);
        // Accent is 0x00FFB2 (blue 178), Secondary 0x00E5FF (blue 255).
        QVERIFY2(blueRight / countRight > blueLeft / countLeft + 20,
                 qPrintable(QString::number(blueLeft / countLeft) + " " + QString::number(blueRight / countRight)));
    }

    void sectionTagIsInCapitals_data()
    {
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("shown");
        QTest::newRow("cyrillic") << "Подписка" << "ПОДПИСКА";
        QTest::newRow("sign-in") << "Вход" << "ВХОД";
        QTest::newRow("sharp s") << "Straße" << "STRASSE";
    }

    void sectionTagIsInCapitals()
    {
        QFETCH(QString, label);
        QFETCH(QString, shown);
        test::QmlHarness harness;
        QQuickItem* root = harness.load(QStringLiteral("Item { SectionTag { label: '%1' } }").arg(label));
        QVERIFY(root);
        auto* text = harness.find(QStringLiteral("sectionTagLabel"));
        QVERIFY(text);
        QCOMPARE(text->property("text").toString(), shown);
        const QFont font = text->property("font").value<QFont>();
        QCOMPARE(font.family(), QStringLiteral("JetBrains Mono"));
        QCOMPARE(font.pixelSize(), 10);
        QCOMPARE(int(font.weight()), 700);
        QCOMPARE(font.letterSpacing(), 3.0);
        // a 24 × 1 line and a gap of 8 before the label
        QCOMPARE(text->x(), 32.0);
    }

    void cardTints_data()
    {
        QTest::addColumn<bool>("accent");
        QTest::addColumn<QRgb>("fill");
        QTest::addColumn<QRgb>("outline");
        QTest::newRow("accent") << true << QRgb(0x1F00FFB2) << QRgb(0x4000FFB2);
        QTest::newRow("violet") << false << QRgb(0x269B5CFF) << QRgb(0x339B5CFF);
    }

    void cardTints()
    {
        QFETCH(bool, accent);
        QFETCH(QRgb, fill);
        QFETCH(QRgb, outline);
        test::QmlHarness harness;
        QQuickItem* root = harness.load(QStringLiteral(R"(
            Item {
                VantCard { objectName: 'card'; width: 300; padding: 28; accent: %1
                    Item { objectName: 'child'; implicitWidth: 40; implicitHeight: 20 } }
            })").arg(accent ? "true" : "false"));
        QVERIFY(root);
        auto* card = harness.find(QStringLiteral("card"));
        auto* background = card->property("background").value<QQuickItem*>();
        QCOMPARE(background->property("color").value<QColor>().rgba(), fill);
        QCOMPARE(QQmlProperty::read(background, QStringLiteral("border.color")).value<QColor>().rgba(), outline);
        QCOMPARE(background->property("radius").toReal(), 14.0);
        auto* child = harness.find(QStringLiteral("child"));
        QCOMPARE(child->mapToItem(card, QPointF(0, 0)), QPointF(28, 28));
        QCOMPARE(card->height(), 20.0 + 2 * 28);
    }

    // The rings' clock: it starts at 0 when the rings enter a shown window, moves the rings
    // with it, pauses while the window is hidden, and starts from 0 for rings inserted anew.
    void ringsClock()
    {
        test::QmlHarness harness;
        QQuickItem* root = harness.load(QStringLiteral(R"(
            Item {
                property bool shown: true
                Loader { anchors.fill: parent; active: parent.shown
                    sourceComponent: VantExpandRings { objectName: 'rings'; centre: Qt.point(0.5, 0.46) } }
            })"));
        QVERIFY(root);
        QPointer<VantExpandRings> rings = harness.find<VantExpandRings>(QStringLiteral("rings"));
        QVERIFY(rings);
        QVERIFY(rings->running());
        QCOMPARE(rings->clock()->duration(), 8000);
        QCOMPARE(rings->clock()->loopCount(), -1);

        rings->clock()->setCurrentTime(6000);
        QCOMPARE(rings->progress(), 0.75);
        rings->clock()->setCurrentTime(8000 + 2000);  // the second cycle runs 0 → 1 again
        QCOMPARE(rings->progress(), 0.25);

        harness.window()->hide();
        QVERIFY(!rings->running());
        harness.window()->show();
        QVERIFY(rings->running());
        QCOMPARE(rings->progress(), 0.25);  // paused, not restarted
        harness.window()->showMinimized();
        if (harness.window()->windowStates() & Qt::WindowMinimized)
            QVERIFY(!rings->running());
        harness.window()->showNormal();

        rings->setVisible(false);
        QVERIFY(!rings->running());
        rings->setVisible(true);
        QVERIFY(rings->running());

        root->setProperty("shown", false);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(rings.isNull());
        root->setProperty("shown", true);
        rings = harness.find<VantExpandRings>(QStringLiteral("rings"));
        QVERIFY(rings);
        QCOMPARE(rings->progress(), 0.0);
        QCOMPARE(rings->clock()->currentTime(), 0);
        QVERIFY(rings->running());
    }

    void backdropLayers_data()
    {
        QTest::addColumn<bool>("rings");
        QTest::newRow("rings on") << true;
        QTest::newRow("rings off") << false;
    }

    // Back to front: gradient, aurora, rings (only when asked), grain, content. With rings off
    // no layer owns a clock.
    void backdropLayers()
    {
        QFETCH(bool, rings);
        test::QmlHarness harness;
        QQuickItem* root = harness.load(QStringLiteral(R"(
            VantBackdrop { intensity: 0.75; rings: %1; Item { objectName: 'content' } })")
                                            .arg(rings ? "true" : "false"));
        QVERIFY(root);
        const auto layers = root->childItems();
        QCOMPARE(layers.size(), 5);
        QVERIFY(qobject_cast<BackdropGradient*>(layers[0]));
        QCOMPARE(layers[1]->objectName(), QStringLiteral("liveBackground"));
        QCOMPARE(layers[2]->objectName(), QStringLiteral("ringsLayer"));
        QVERIFY(qobject_cast<VantNoiseOverlay*>(layers[3]));
        QVERIFY(harness.find(QStringLiteral("content"))->parentItem() == layers[4]);
        for (QQuickItem* layer : layers)
            QCOMPARE(layer->size(), root->size());

        auto* aurora = harness.find<AuroraLayer>(QStringLiteral("aurora"));
        QCOMPARE(aurora->intensity(), 0.75);
        QCOMPARE(aurora->size(), root->size());
        QCOMPARE(root->findChildren<VantExpandRings*>().size(), rings ? 1 : 0);
        QCOMPARE(root->findChildren<QVariantAnimation*>().size(), rings ? 1 : 0);
    }

    // The aurora lives in a layer of its own: the rings ticking repaint the rings alone.
    void ringsTicksLeaveTheAuroraAlone()
    {
        test::QmlHarness harness;
        QQuickItem* root = harness.load(QStringLiteral("VantBackdrop { rings: true }"));
        QVERIFY(root);
        auto* aurora = harness.find<AuroraLayer>(QStringLiteral("aurora"));
        auto* rings = root->findChild<VantExpandRings*>();
        QVERIFY(aurora && rings);
        harness.render();
        const int auroraPaints = aurora->paintCount();
        const int ringsPaints = rings->paintCount();
        QVERIFY(auroraPaints >= 1);
        for (int t : {1000, 2000, 3000}) {
            rings->clock()->setCurrentTime(t);
            harness.render();
        }
        QCOMPARE(rings->paintCount(), ringsPaints + 3);
        QCOMPARE(aurora->paintCount(), auroraPaints);
        // A new intensity does repaint it.
        root->setProperty("intensity", 0.75);
        harness.render();
        QCOMPARE(aurora->paintCount(), auroraPaints + 1);
    }

    void liveBackgroundTakesTheWindowSizeWhereItsParentGivesNone()
    {
        test::QmlHarness harness;
        QQuickItem* root = harness.load(QStringLiteral(R"(
            Flickable { contentHeight: column.height
                Column { id: column; width: 500; LiveBackground { objectName: 'live'; width: parent.width } } })"),
                                        {800, 600});
        QVERIFY(root);
        auto* live = harness.find(QStringLiteral("live"));
        QCOMPARE(live->height(), 600.0);
        QCOMPARE(live->width(), 500.0);
        harness.window()->resize(800, 700);
        QVERIFY(test::spinUntil([&] { return live->height() == 700.0; }));
    }

    // Clicks on an area covered only by the rings and the grain reach the control beneath.
    void decorationsLetClicksThrough()
    {
        test::QmlHarness harness;
        QQuickItem* root = harness.load(QStringLiteral(R"(
            Item {
                property int clicks: 0
                MouseArea { anchors.fill: parent; onClicked: parent.clicks++ }
                VantExpandRings { anchors.fill: parent }
                VantNoiseOverlay { anchors.fill: parent }
                LiveBackground { anchors.fill: parent }
                VantHexMark { size: 200 }
            })"));
        QVERIFY(root);
        QTest::mouseClick(harness.window(), Qt::LeftButton, {}, QPoint(400, 300));
        QTest::mouseClick(harness.window(), Qt::LeftButton, {}, QPoint(100, 100));
        QCOMPARE(root->property("clicks").toInt(), 2);
    }

    void hexMarkIsASquareOfItsSize()
    {
        test::QmlHarness harness;
        QQuickItem* root = harness.load(QStringLiteral("Item { VantHexMark { objectName: 'mark'; size: 47.04 } }"));
        QVERIFY(root);
        auto* mark = harness.find(QStringLiteral("mark"));
        QCOMPARE(mark->width(), 47.04);
        QCOMPARE(mark->height(), 47.04);
    }

    // A new location replaces the shown screen: the old one is destroyed, nothing is stacked.
    void routeViewReplacesTheScreen()
    {
        test::QmlHarness harness;
        QQuickItem* root = harness.load(QStringLiteral("RouteView { location: '/home' }"));
        QVERIFY(root);
        QPointer<QQuickItem> home = root->property("screen").value<QQuickItem*>();
        QVERIFY(home);
        QCOMPARE(home->property("route").toString(), QStringLiteral("/home"));
        QCOMPARE(home->property("rings").toBool(), false);

        root->setProperty("location", QStringLiteral("/auth?from=start"));
        auto* auth = root->property("screen").value<QQuickItem*>();
        QCOMPARE(auth->property("route").toString(), QStringLiteral("/auth"));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(home.isNull());
        auto* loader = harness.find(QStringLiteral("screenLoader"));
        QCOMPARE(loader->childItems().size(), 1);
    }
};

QTEST_MAIN(WidgetsTest)
#include "widgets_test.moc"
