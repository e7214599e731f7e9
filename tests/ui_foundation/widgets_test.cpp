// The decorative components in a window: layers, sizes, the rings' clock, click-through.
#include "qml_harness.h"

#include "shell/qml_engine.h"

#include "support/await.h"
#include "theme/app_theme.h"
#include "widgets/painted_items.h"

#include <QDir>
#include <QFile>
#include <QLibrary>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQmlProperty>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <QPainter>
#include <QTimer>
#include <QVariantAnimation>

#include <cmath>
#include <functional>

using namespace vant;

namespace {

// The colour of the back's radial gradient with the aurora's glows over it at `point` of an
// area of `size`: what the painters should paint, worked out without them.
QColor backColourAt(QSizeF size, qreal intensity, QPointF point)
{
    struct Rgb {
        double r, g, b;
    };
    const auto rgbOf = [](QRgb c) { return Rgb{double(qRed(c)), double(qGreen(c)), double(qBlue(c))}; };
    const auto mix = [](Rgb a, Rgb b, double t) {
        return Rgb{a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
    };
    const double w = size.width(), h = size.height();
    // The radial gradient, padded with its rim colour.
    const double rim = 1.3 * std::min(w, h);
    const double t = rim > 0 ? std::min(1.0, std::hypot(point.x() - w / 2, point.y() - 0.375 * h) / rim) : 1.0;
    Rgb out = t < 0.5 ? mix(rgbOf(0xFF0C1218), rgbOf(palette::background), t / 0.5)
                      : mix(rgbOf(palette::background), rgbOf(0xFF030508), (t - 0.5) / 0.5);
    // The aurora's glows over it, in their order.
    for (const AuroraPainter::Glow& glow : AuroraPainter(intensity).glows(size)) {
        const double d = std::hypot(point.x() - glow.centre.x(), point.y() - glow.centre.y());
        if (glow.radius <= 0 || d >= glow.radius)
            continue;
        out = mix(out, rgbOf(glow.hue), glow.opacity * (1 - d / glow.radius));
    }
    return QColor(int(std::lround(out.r)), int(std::lround(out.g)), int(std::lround(out.b)));
}

// The rings' clock (time → progress), so that a check can move it to a given time.
QVariantAnimation* clockOf(const VantExpandRings* rings)
{
    auto* clock = rings->findChild<QVariantAnimation*>(QString(), Qt::FindDirectChildrenOnly);
    Q_ASSERT(clock);
    return clock;
}

}  // namespace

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
        QCOMPARE(clockOf(rings)->duration(), 8000);
        QCOMPARE(clockOf(rings)->loopCount(), -1);

        clockOf(rings)->setCurrentTime(6000);
        QCOMPARE(rings->progress(), 0.75);
        clockOf(rings)->setCurrentTime(8000 + 2000);  // the second cycle runs 0 → 1 again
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
        QCOMPARE(clockOf(rings)->currentTime(), 0);
        QVERIFY(rings->running());
    }

    void backdropLayers_data()
    {
        QTest::addColumn<bool>("rings");
        QTest::newRow("rings on") << true;
        QTest::newRow("rings off") << false;
    }

    // Back to front: the still back (gradient, aurora, grain), the rings (only when asked),
    // the content. With rings off no layer owns a clock.
    void backdropLayers()
    {
        QFETCH(bool, rings);
        test::QmlHarness harness;
        QQuickItem* root = harness.load(QStringLiteral(R"(
            VantBackdrop { intensity: 0.75; rings: %1; Item { objectName: 'content' } })")
                                            .arg(rings ? "true" : "false"));
        QVERIFY(root);
        const auto layers = root->childItems();
        QCOMPARE(layers.size(), 3);
        auto* back = qobject_cast<BackdropLayer*>(layers[0]);
        QVERIFY(back);
        QCOMPARE(back->objectName(), QStringLiteral("liveBackground"));
        QCOMPARE(back->intensity(), 0.75);
        QCOMPARE(layers[1]->objectName(), QStringLiteral("ringsLayer"));
        QVERIFY(harness.find(QStringLiteral("content"))->parentItem() == layers[2]);
        for (QQuickItem* layer : layers)
            QCOMPARE(layer->size(), root->size());
        QCOMPARE(root->findChildren<VantExpandRings*>().size(), rings ? 1 : 0);
        QCOMPARE(root->findChildren<QTimer*>().size(), rings ? 1 : 0);
    }

    // The still back is built once per size and intensity: the rings moving leave it alone,
    // and the rings are re-shaped only when they have moved by a whole pixel.
    void ringsTicksLeaveTheBackdropAlone()
    {
        test::QmlHarness harness;
        QQuickItem* root = harness.load(QStringLiteral("VantBackdrop { rings: true }"));
        QVERIFY(root);
        auto* back = harness.find<BackdropLayer>(QStringLiteral("liveBackground"));
        auto* rings = root->findChild<VantExpandRings*>();
        QVERIFY(back && rings);
        clockOf(rings)->setCurrentTime(0);
        harness.render();
        const int builds = back->buildCount();
        const int shapes = rings->shapeCount();
        QCOMPARE(builds, 1);

        clockOf(rings)->setCurrentTime(20);  // 0.4 px of growth: nothing to redraw
        harness.render();
        QCOMPARE(rings->shapeCount(), shapes);
        QCOMPARE(rings->drawnProgress(), 0.0);
        for (int t : {50, 1000, 2000}) {
            clockOf(rings)->setCurrentTime(t);
            harness.render();
        }
        QCOMPARE(rings->shapeCount(), shapes + 3);
        QCOMPARE(rings->drawnProgress(), 40.0 / 160);
        QCOMPARE(back->buildCount(), builds);

        // A new intensity is painted beside the UI thread and shown when ready.
        root->setProperty("intensity", 0.75);
        QVERIFY(test::spinUntil([&] { return back->buildCount() == builds + 1; }));
        harness.render();
        QCOMPARE(back->buildCount(), builds + 1);
        root->setSize({700, 500});
        harness.render();
        QCOMPARE(back->buildCount(), builds + 2);
    }

    // The painted backs are shared and kept while a layer shows them; one that no layer shows
    // stays through the grace (the next screen of a route change finds it ready), then goes.
    void backdropPicturesAreKeptWhileShown()
    {
        test::QmlHarness harness;
        QQuickItem* root = harness.load(QStringLiteral("Item { anchors.fill: parent }"));
        QVERIFY(root);
        BackdropLayer::dropUnusedPictures();  // what earlier checks left
        const auto layer = [root](qreal intensity) {
            auto* back = new BackdropLayer(root);
            back->setSize({320, 200});
            back->setIntensity(intensity);
            return back;
        };
        BackdropLayer* first = layer(0.75);
        BackdropLayer* second = layer(0.75);
        BackdropLayer* other = layer(1.0);
        harness.render();
        QVERIFY(!first->picture().isNull() && !other->picture().isNull());
        QCOMPARE(second->picture().cacheKey(), first->picture().cacheKey());
        QVERIFY(other->picture().cacheKey() != first->picture().cacheKey());
        QCOMPARE(BackdropLayer::keptPictures(), 2);

        // What layers show stays at the grace's end.
        BackdropLayer::dropUnusedPictures();
        QCOMPARE(BackdropLayer::keptPictures(), 2);

        // Both layers of 0.75 go, as a route change takes a screen away: within the grace the
        // next screen's layer finds the same picture.
        const qint64 shown = first->picture().cacheKey();
        delete first;
        delete second;
        harness.render();
        QCOMPARE(BackdropLayer::keptPictures(), 2);
        BackdropLayer* next = layer(0.75);
        harness.render();
        QCOMPARE(next->picture().cacheKey(), shown);

        // Gone and not come back by the grace's end: dropped, and painted anew when asked.
        delete next;
        harness.render();
        BackdropLayer::dropUnusedPictures();
        QCOMPARE(BackdropLayer::keptPictures(), 1);
        BackdropLayer* later = layer(0.75);
        harness.render();
        QVERIFY(!later->picture().isNull());
        QVERIFY(later->picture().cacheKey() != shown);
        QCOMPARE(later->picture(), BackdropLayer::render({320, 200}, 1.0, 0.75));
    }

    void backdropPaintedAheadIsShown_data()
    {
        QTest::addColumn<bool>("paintedFirst");
        QTest::newRow("the layer asks while it is being painted") << false;
        QTest::newRow("the layer asks once it is painted") << true;
    }

    // A back painted ahead (the window's first frame's, while the window is made) is the one a
    // layer of that size, ratio and intensity shows, painted once whenever the layer asks; one
    // that no layer takes goes at the grace's end.
    void backdropPaintedAheadIsShown()
    {
        QFETCH(bool, paintedFirst);
        test::QmlHarness harness;
        QQuickItem* root = harness.load(QStringLiteral("Item { anchors.fill: parent }"));
        QVERIFY(root);
        QThreadPool::globalInstance()->waitForDone();
        BackdropLayer::dropUnusedPictures();
        QCOMPARE(BackdropLayer::keptPictures(), 0);

        BackdropLayer::paintAhead({320, 200}, 1.0, 0.75);
        BackdropLayer::paintAhead({200, 120}, 1.0, 0.75);  // no layer of that size comes
        if (paintedFirst)
            QThreadPool::globalInstance()->waitForDone();
        auto* back = new BackdropLayer(root);
        back->setSize({320, 200});
        back->setIntensity(0.75);
        harness.render();
        QThreadPool::globalInstance()->waitForDone();
        QCOMPARE(back->picture(), BackdropLayer::render({320, 200}, 1.0, 0.75));
        QCOMPARE(BackdropLayer::keptPictures(), 2);  // one picture each, none painted twice

        BackdropLayer::dropUnusedPictures();
        QCOMPARE(BackdropLayer::keptPictures(), 1);  // the shown one stays
        delete back;
        harness.render();
        BackdropLayer::dropUnusedPictures();
        QCOMPARE(BackdropLayer::keptPictures(), 0);
    }

    void backdropShowsTheLastIntensity_data()
    {
        QTest::addColumn<QList<qreal>>("intensities");
        QTest::addColumn<bool>("layerGoes");
        QTest::newRow("one change") << QList<qreal>{1.0} << false;
        QTest::newRow("changed back before the first was painted") << QList<qreal>{1.0, 0.75} << false;
        QTest::newRow("three changes") << QList<qreal>{1.0, 0.75, 1.0} << false;
        QTest::newRow("the layer goes while painting") << QList<qreal>{1.0} << true;
    }

    // A layer that shows a picture keeps it until the picture of its new intensity is painted
    // (off the UI thread), then shows the picture of the last intensity asked for, never an
    // older one that arrives late; the picture it left goes at the grace's end.
    void backdropShowsTheLastIntensity()
    {
        QFETCH(QList<qreal>, intensities);
        QFETCH(bool, layerGoes);
        test::QmlHarness harness;
        QQuickItem* root = harness.load(QStringLiteral("Item { anchors.fill: parent }"));
        QVERIFY(root);
        BackdropLayer::dropUnusedPictures();
        QPointer<BackdropLayer> back = new BackdropLayer(root);
        back->setSize({300, 180});
        back->setIntensity(0.75);
        harness.render();
        QVERIFY(!back->picture().isNull());
        const qint64 before = back->picture().cacheKey();  // not the picture: it would keep it
        const int builds = back->buildCount();

        for (qreal intensity : intensities)
            back->setIntensity(intensity);
        // Nothing waits for the painting: the old picture shows meanwhile.
        QCOMPARE(back->picture().cacheKey(), before);
        if (layerGoes)
            delete back.data();
        QThreadPool::globalInstance()->waitForDone();
        test::processEvents();
        if (layerGoes) {
            QVERIFY(back.isNull());
            return;
        }
        harness.render();
        const qreal last = intensities.last();
        QCOMPARE(back->picture(), BackdropLayer::render({300, 180}, 1.0, last));
        QVERIFY(back->buildCount() > builds);
        BackdropLayer::dropUnusedPictures();
        QCOMPARE(BackdropLayer::keptPictures(), 1);
    }

    void ringsShowOverTheBack_data()
    {
        QTest::addColumn<int>("time");
        QTest::addColumn<qreal>("drawnRadius");
        QTest::addColumn<qreal>("drawnOpacity");
        QTest::addColumn<qreal>("emptyRadius");
        QTest::newRow("start: rings at 120 and 200") << 0 << 120.0 << 0.12 << 160.0;
        QTest::newRow("half a cycle: the second ring at 120") << 4000 << 120.0 << 0.12 << 240.0;
        QTest::newRow("a quarter: rings at 160 and 240") << 2000 << 240.0 << 0.03 << 200.0;
    }

    // The window shows the painted back, and the rings over it on their circles at their
    // opacity, nothing in between (the picture the client's own scene graph draws).
    void ringsShowOverTheBack()
    {
        QFETCH(int, time);
        QFETCH(qreal, drawnRadius);
        QFETCH(qreal, drawnOpacity);
        QFETCH(qreal, emptyRadius);
        const QSize size(800, 600);
        test::QmlHarness harness;
        QQuickItem* root = harness.load(QStringLiteral("VantBackdrop { rings: true; intensity: 1.0 }"), size);
        QVERIFY(root);
        auto* rings = root->findChild<VantExpandRings*>();
        QVERIFY(rings);
        clockOf(rings)->setCurrentTime(time);
        const QImage shot = harness.render().convertToFormat(QImage::Format_RGB32);
        const QImage back = BackdropLayer::render(size, 1.0, 1.0);
        QCOMPARE(shot.size(), back.size());
        const QPointF centre(0.5 * size.width(), 0.38 * size.height());
        // The most Accent adds to the back across the stroke, right of and below the centre.
        const auto added = [&](qreal radius, QPointF direction) {
            int most = 0;
            for (qreal d = radius - 2; d <= radius + 2; d += 1) {
                const QPoint at = (centre + direction * d).toPoint();
                most = std::max(most, qGreen(shot.pixel(at)) - qGreen(back.pixel(at)));
            }
            return most;
        };
        // A 1 px stroke over two pixels shows at least half its opacity in one of them.
        const int expected = int(0.5 * drawnOpacity * (255 - 18));
        for (QPointF direction : {QPointF(1, 0), QPointF(0, 1)}) {
            QVERIFY2(added(drawnRadius, direction) >= expected,
                     qPrintable(QStringLiteral("%1 < %2").arg(added(drawnRadius, direction)).arg(expected)));
            QVERIFY2(added(drawnRadius, direction) <= int(drawnOpacity * 255) + 2,
                     qPrintable(QString::number(added(drawnRadius, direction))));
            QCOMPARE(added(emptyRadius, direction), 0);
        }
    }

    void discLayerIsARoundRectangle_data()
    {
        QTest::addColumn<QString>("fill");
        QTest::addColumn<int>("borderWidth");
        QTest::addColumn<QString>("borderColour");
        QTest::newRow("connect button, ready") << "Qt.rgba(0, 1, 0.7, 0x1F / 255)" << 2 << "'#00FFB2'";
        QTest::newRow("connect button, connected") << "Qt.rgba(0, 1, 0.7, 0.18)" << 2 << "'#00FFB2'";
        QTest::newRow("connect button, unavailable") << "Qt.rgba(0, 1, 0.7, 0x1F / 255)" << 2 << "Qt.rgba(0, 1, 0.7, 0.3)";
        QTest::newRow("no outline, opaque") << "'#336699'" << 0 << "'black'";
    }

    // The disc is the very pixels a Rectangle of half its side's radius shows (the connect
    // button's circle was one), over the same background.
    void discLayerIsARoundRectangle()
    {
        QFETCH(QString, fill);
        QFETCH(int, borderWidth);
        QFETCH(QString, borderColour);
        test::QmlHarness harness;
        QQuickItem* root = harness.load(QStringLiteral(R"(
            Rectangle { color: '#0C1218'
                Rectangle { x: 20; y: 30; width: 168; height: 168; radius: width / 2
                            color: %1; border.width: %2; border.color: %3 }
                DiscLayer { x: 220; y: 30; width: 168; height: 168
                            color: %1; borderWidth: %2; borderColor: %3 } })")
                                            .arg(fill).arg(borderWidth).arg(borderColour));
        QVERIFY(root);
        const QImage frame = harness.render().convertToFormat(QImage::Format_RGB32);
        const QImage rectangle = frame.copy(10, 20, 190, 190);
        const QImage disc = frame.copy(210, 20, 190, 190);
        int differing = 0;
        for (int y = 0; y < rectangle.height(); ++y)
            for (int x = 0; x < rectangle.width(); ++x)
                differing += rectangle.pixel(x, y) != disc.pixel(x, y);
        QCOMPARE(differing, 0);
        QVERIFY(disc.pixel(95, 95) != disc.pixel(2, 2));  // the disc is there
    }

    void glowDisc_data()
    {
        QTest::addColumn<qreal>("radius");
        QTest::addColumn<qreal>("blur");
        QTest::addColumn<qreal>("strength");
        QTest::newRow("connect button, lit") << 86.0 << 48.0 << 0.24;
        QTest::newRow("connect button, unavailable") << 86.0 << 48.0 << 0.04;
        QTest::newRow("status dot: blur wider than the disc") << 3.0 << 8.0 << 0.6;
    }

    // The glow at full strength up to half the blur inside the disc's edge, half of it on the
    // edge, fading to nothing at the blur's end, in its colour.
    void glowDisc()
    {
        QFETCH(qreal, radius);
        QFETCH(qreal, blur);
        QFETCH(qreal, strength);
        GlowDiscLayer glow;
        glow.setRadius(radius);
        glow.setBlur(blur);
        glow.setColor(QColor::fromRgba(palette::accent));
        glow.setStrength(strength);
        const qreal outer = radius + blur;
        glow.setSize({2 * outer, 2 * outer});
        QImage image(QSize(int(2 * outer), int(2 * outer)), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        {
            QPainter painter(&image);
            glow.paint(&painter);
        }
        const qreal inner = std::max(0.0, radius - blur / 2);
        const auto expected = [&](qreal d) {
            if (d <= inner)
                return strength;
            if (d <= radius)
                return strength * (1 - 0.5 * (d - inner) / (radius - inner));
            return d >= outer ? 0.0 : strength * 0.5 * (outer - d) / blur;
        };
        for (qreal d : {0.0, inner, 0.5 * (inner + radius), radius, radius + blur / 2, outer - 1.5, outer + 2}) {
            const QPoint at(int(outer + d), int(outer));
            if (!image.rect().contains(at))
                continue;
            const qreal distance = at.x() + 0.5 - outer;  // to the pixel's centre
            const QColor seen = image.pixelColor(at);
            // Within eight levels: the painter's gradient table is coarse over a few pixels.
            QVERIFY2(qAbs(seen.alphaF() - expected(distance)) <= 0.032,
                     qPrintable(QStringLiteral("at %1: %2, not %3").arg(distance).arg(seen.alphaF()).arg(expected(distance))));
        }
        const QRgb centre = qUnpremultiply(image.pixel(int(outer), int(outer)));  // in Accent
        QVERIFY2(qRed(centre) < 40 && qGreen(centre) > 200 && qBlue(centre) > 140, qPrintable(QString::number(centre, 16)));
        QVERIFY(qAlpha(image.pixel(0, 0)) == 0);  // the corners lie beyond the glow
        // A new strength paints again.
        QSignalSpy changed(&glow, &GlowDiscLayer::glowChanged);
        glow.setStrength(strength);
        QCOMPARE(changed.count(), 0);
        glow.setStrength(strength / 2);
        QCOMPARE(changed.count(), 1);
    }

    void rings_data()
    {
        QTest::addColumn<qreal>("progress");
        QTest::addColumn<qreal>("radius0");
        QTest::addColumn<qreal>("opacity0");
        QTest::addColumn<qreal>("radius1");
        QTest::addColumn<qreal>("opacity1");
        QTest::newRow("start") << 0.0 << 120.0 << 0.12 << 200.0 << 0.06;
        QTest::newRow("three quarters") << 0.75 << 240.0 << 0.03 << 160.0 << 0.09;
        QTest::newRow("almost round") << 0.999 << 279.84 << 0.00012 << 199.84 << 0.06012;
    }

    // Each ring grows and fades with the cycle, half a cycle behind the other, and the square
    // a step repaints holds its whole 1 px stroke with the antialiasing around it.
    void rings()
    {
        QFETCH(qreal, progress);
        QFETCH(qreal, radius0);
        QFETCH(qreal, opacity0);
        QFETCH(qreal, radius1);
        QFETCH(qreal, opacity1);
        const QPointF centre(300, 250);
        for (int index = 0; index < 2; ++index) {
            const qreal radius = index ? radius1 : radius0;
            const qreal opacity = index ? opacity1 : opacity0;
            const VantExpandRings::Ring at = VantExpandRings::ring(progress, index);
            QVERIFY2(qAbs(at.radius - radius) < 1e-9, qPrintable(QString::number(at.radius)));
            QVERIFY2(qAbs(at.opacity - opacity) < 1e-9, qPrintable(QString::number(at.opacity)));
            const QRectF bounds = VantExpandRings::ringBounds(centre, at.radius);
            QCOMPARE(bounds.center(), centre);
            const QRectF stroke(centre.x() - radius - 1.5, centre.y() - radius - 1.5, 2 * radius + 3, 2 * radius + 3);
            QVERIFY(bounds.contains(stroke));
            QVERIFY(bounds.width() <= stroke.width() + 2);
        }
    }

    void ringStrokeAtEveryScale_data()
    {
        QTest::addColumn<qreal>("scale");
        QTest::addColumn<qreal>("radius");
        QTest::addColumn<qreal>("opacity");
        for (const qreal scale : {1.0, 1.25, 1.5, 2.0}) {
            for (const qreal radius : {120.0, 200.5, 279.3}) {
                for (const qreal opacity : {RingsPainter::peakOpacity, 1.0}) {
                    QTest::addRow("%.2f×, radius %.1f, opacity %.2f", scale, radius, opacity) << scale << radius << opacity;
                }
            }
        }
    }

    // A ring is the same 1 px antialiased stroke the painter draws, at every device pixel
    // ratio: the very pixels where a pixel is one device pixel; at 1.25×, 1.5× and 2× (where
    // it is blended as its band in device pixels) every pixel within a few levels of the
    // painter's wide stroke (at full opacity, where a misplaced or doubled pixel shows most,
    // within a fifth of the range), the same ink to within 5 %, and nothing beyond the clip.
    void ringStrokeAtEveryScale()
    {
        QFETCH(qreal, scale);
        QFETCH(qreal, radius);
        QFETCH(qreal, opacity);
        const QRgb back = qRgb(18, 18, 18);
        const QPointF centre(340, 330);
        const auto draw = [&](bool ours, QRect clip) {
            QImage image((QSizeF(700, 700) * scale).toSize(), QImage::Format_RGB32);
            image.setDevicePixelRatio(scale);
            image.fill(back);
            QPainter painter(&image);
            painter.setRenderHint(QPainter::Antialiasing);
            if (!clip.isNull())
                painter.setClipRect(clip);
            painter.translate(10, 20);  // as an item's place in the window
            QColor colour = QColor::fromRgba(palette::accent);
            colour.setAlphaF(float(opacity));
            if (ours) {
                VantExpandRings::paintRing(painter, centre, radius, colour);
            } else {
                painter.setPen(QPen(colour, 1));
                painter.setBrush(Qt::NoBrush);
                painter.drawEllipse(centre, radius, radius);
            }
            return image;
        };
        const QImage painters = draw(false, {});
        const QImage ours = draw(true, {});
        int worst = 0;
        QPoint worstAt;
        qint64 inkPainters = 0, inkOurs = 0;
        for (int y = 0; y < ours.height(); ++y) {
            for (int x = 0; x < ours.width(); ++x) {
                const int a = qGreen(painters.pixel(x, y)), b = qGreen(ours.pixel(x, y));
                if (std::abs(a - b) > worst) {
                    worst = std::abs(a - b);
                    worstAt = {x, y};
                }
                inkPainters += a - qGreen(back);
                inkOurs += b - qGreen(back);
            }
        }
        const int allowed = scale == 1.0 ? 0 : opacity < 1 ? 8 : 60;
        QVERIFY2(worst <= allowed, qPrintable(QStringLiteral("%1 levels apart at %2,%3")
                                                  .arg(worst).arg(worstAt.x()).arg(worstAt.y())));
        QVERIFY(inkPainters > 0);
        QVERIFY2(std::abs(double(inkOurs) / double(inkPainters) - 1) <= 0.05,
                 qPrintable(QStringLiteral("ink %1 against %2").arg(inkOurs).arg(inkPainters)));
        // Clipped to the left half of the window: the left half as drawn whole, nothing right of it.
        const QImage clipped = draw(true, QRect(0, 0, 350, 700));
        const int clipEdge = int(std::lround(350 * scale));
        int wrong = 0;
        for (int y = 0; y < clipped.height(); ++y) {
            for (int x = 0; x < clipped.width(); ++x) {
                if (x >= clipEdge ? clipped.pixel(x, y) != back
                                  : x < clipEdge - 1 && clipped.pixel(x, y) != ours.pixel(x, y))
                    ++wrong;
            }
        }
        QCOMPARE(wrong, 0);
    }

    void devicePictureAtEveryScale_data()
    {
        QTest::addColumn<qreal>("scale");
        QTest::addColumn<qreal>("pictureScale");
        QTest::addColumn<QPointF>("place");
        QTest::newRow("1×") << 1.0 << 1.0 << QPointF(30, 40);
        QTest::newRow("1.25×, half a pixel off") << 1.25 << 1.25 << QPointF(30.5, 40.5);
        QTest::newRow("1.5×") << 1.5 << 1.5 << QPointF(30, 40);
        QTest::newRow("1.5×, half a pixel off") << 1.5 << 1.5 << QPointF(31.5, 40.5);
        QTest::newRow("2×") << 2.0 << 2.0 << QPointF(30, 40);
        QTest::newRow("a 1× picture on a 2× window: drawn scaled") << 2.0 << 1.0 << QPointF(30, 40);
    }

    // A picture of the window's ratio lands on the very pixels the painter's own drawing
    // gives (its nearest-pixel scaling maps it 1:1), clipped as the painter clips; a picture
    // of another ratio is scaled to its place.
    void devicePictureAtEveryScale()
    {
        QFETCH(qreal, scale);
        QFETCH(qreal, pictureScale);
        QFETCH(QPointF, place);
        const QSizeF size(120, 80);
        QImage picture((size * pictureScale).toSize(), QImage::Format_ARGB32_Premultiplied);
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x)
                picture.setPixel(x, y, qPremultiply(qRgba(x * 7 % 256, y * 5 % 256, (x + y) % 256, 40 + (x * y) % 200)));
        picture.setDevicePixelRatio(pictureScale);
        const auto draw = [&](bool ours) {
            QImage window((QSizeF(300, 200) * scale).toSize(), QImage::Format_RGB32);
            window.setDevicePixelRatio(scale);
            window.fill(qRgb(12, 18, 24));
            QPainter painter(&window);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setClipRect(QRect(0, 0, 100, 200));
            painter.translate(place);
            if (ours)
                drawDevicePicture(painter, QRectF(QPointF(0, 0), size), picture);
            else
                painter.drawImage(QRectF(QPointF(0, 0), size), picture);
            return window;
        };
        const QImage ours = draw(true);
        const QImage painters = draw(false);
        int differing = 0;
        for (int y = 0; y < ours.height(); ++y)
            for (int x = 0; x < ours.width(); ++x)
                differing += ours.pixel(x, y) != painters.pixel(x, y);
        QCOMPARE(differing, 0);
        // Inside the clip the picture shows; right of it nothing.
        const QPoint inside((QPointF(place.x() + 20, place.y() + 20) * scale).toPoint());
        QVERIFY(ours.pixel(inside) != qRgb(12, 18, 24));
        const QPoint beyond((QPointF(place.x() + 90, place.y() + 20) * scale).toPoint());
        QCOMPARE(ours.pixel(beyond), qRgb(12, 18, 24));
    }

    void backdropIsThePaintersPicture_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<qreal>("intensity");
        QTest::newRow("1024×680, connected") << QSize(1024, 680) << 1.0;
        QTest::newRow("1024×680, not connected") << QSize(1024, 680) << 0.75;
        QTest::newRow("900×560") << QSize(900, 560) << 1.0;
    }

    // The back shows the radial gradient with the aurora's glows over it (the exact colours
    // worked out here), compared away from the grain's dots.
    void backdropIsThePaintersPicture()
    {
        QFETCH(QSize, size);
        QFETCH(qreal, intensity);
        const QImage painted = BackdropLayer::render(size, 1.0, intensity);
        QImage grainless(size, QImage::Format_RGB32);
        {
            grainless.fill(Qt::black);
            QPainter p(&grainless);
            p.setPen(Qt::NoPen);
            p.setBrush(Qt::white);
            for (const QPointF& dot : NoisePainter::dotCentres(QSizeF(size)))
                p.drawEllipse(dot, 2.0, 2.0);
        }
        int compared = 0;
        int worst = 0;
        for (qreal y = 0.5; y < size.height(); y += 8)
            for (qreal x = 0.5; x < size.width(); x += 8) {
                if (qRed(grainless.pixel(int(x), int(y))))
                    continue;  // near a dot of grain
                const QColor want = backColourAt(QSizeF(size), intensity, {x, y});
                const QColor got = painted.pixelColor(int(x), int(y));
                worst = std::max({worst, qAbs(want.red() - got.red()), qAbs(want.green() - got.green()),
                                  qAbs(want.blue() - got.blue())});
                ++compared;
            }
        QVERIFY(compared > 1000);
        // QPainter rounds each faint glow to whole levels as it blends it: up to two levels.
        QVERIFY2(worst <= 2, qPrintable(QString::number(worst)));
        // The aurora is a third brighter at full intensity: the mint glow's centre shows it.
        const QPoint mint(int(0.5 * size.width()), int(0.35 * size.height()));
        QVERIFY(qGreen(BackdropLayer::render(size, 1.0, 1.0).pixel(mint))
                > qGreen(BackdropLayer::render(size, 1.0, 0.75).pixel(mint)));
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
                LiveBackground { anchors.fill: parent }
                VantExpandRings { anchors.fill: parent }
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

    // The shell's first frame is its backdrop alone: the screens are built only after the
    // window has shown it, so the window is never black while they load. Once the screen is
    // there, the backdrop goes, and its window-sized picture with it.
    void shellShowsItsBackdropBeforeTheScreens()
    {
        test::prepareUi();
        QQmlApplicationEngine engine;
        QQuickWindow* window = loadShell(engine);
        QVERIFY(window);
        auto* routes = test::findItem(window->contentItem(), QStringLiteral("routes"));
        QVERIFY(routes);
        QCOMPARE(window->property("contentReady").toBool(), false);
        QVERIFY(!routes->property("item").value<QQuickItem*>());
        QPointer<BackdropLayer> backdrop =
            qobject_cast<BackdropLayer*>(test::findItem(window->contentItem(), QStringLiteral("firstBackdrop")));
        QVERIFY(backdrop);
        QVERIFY(backdrop->isVisible());

        QSignalSpy frames(window, &QQuickWindow::frameSwapped);
        window->show();
        QVERIFY(test::spinUntil([&] { return window->property("contentReady").toBool(); }));
        QVERIFY(frames.count() >= 1);
        auto* screen = routes->property("item").value<QQuickItem*>();
        QVERIFY(screen);
        QVERIFY(screen->property("screen").value<QQuickItem*>());  // the route's screen
        QVERIFY(test::spinUntil([&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return backdrop.isNull();
        }));
    }

    // What waits for the first screen (the tray) is called once, after a frame drawn with the
    // screen in it: not after the backdrop's frames, however many there are.
    void shellReportsItsFirstScreenAfterAFrameOfIt()
    {
        test::prepareUi();
        QQmlApplicationEngine engine;
        QQuickWindow* window = loadShell(engine);
        QVERIFY(window);
        QPointer<QQuickItem> backdrop = test::findItem(window->contentItem(), QStringLiteral("firstBackdrop"));
        QVERIFY(backdrop);
        // Per frame: whether the screen stood in the scene when the frame was synchronised (the
        // backdrop gone), and the frames of each kind swapped so far.
        bool syncedScreen = false;
        int backdropFrames = 0, screenFrames = 0;
        const QMetaObject::Connection synced = QObject::connect(
            window, &QQuickWindow::afterSynchronizing, window,
            [&] { syncedScreen = !backdrop || !backdrop->isVisible(); }, Qt::DirectConnection);
        const QMetaObject::Connection swapped = QObject::connect(
            window, &QQuickWindow::frameSwapped, window, [&] { ++(syncedScreen ? screenFrames : backdropFrames); },
            Qt::DirectConnection);
        // The counters live on this stack: the window (the engine's) outlives them.
        const auto stopCounting = qScopeGuard([&] {
            QObject::disconnect(synced);
            QObject::disconnect(swapped);
        });
        int calls = 0, screenFramesAtCall = -1;
        afterFirstScreen(window, [&] {
            ++calls;
            screenFramesAtCall = screenFrames;
        });

        window->show();
        QVERIFY(test::spinUntil([&] { return calls > 0; }));
        QVERIFY(backdropFrames >= 1);
        QVERIFY(screenFramesAtCall >= 1);
        // Later frames call nothing more.
        window->update();
        QVERIFY(test::spinUntil([&] { return screenFrames > screenFramesAtCall; }));
        test::processEvents();
        QCOMPARE(calls, 1);
    }

    // The shell loaded beside the start-up: the same hidden window with its backdrop first, built
    // once and handed over once, kept by the engine (it goes with it).
    void shellLoadedBesideTheStartUp()
    {
        test::prepareUi();
        QPointer<QQuickWindow> window;
        int calls = 0;
        {
            QQmlApplicationEngine engine;
            ShellLoader loader(engine);
            loader.whenBuilt([&](QQuickWindow* built) {
                ++calls;
                window = built;
            });
            QVERIFY(test::spinUntil([&] { return calls > 0; }));
            QVERIFY(window);
            QCOMPARE(window->isVisible(), false);
            QCOMPARE(window->property("contentReady").toBool(), false);
            QVERIFY(test::findItem(window->contentItem(), QStringLiteral("firstBackdrop")));
            QVERIFY(test::findItem(window->contentItem(), QStringLiteral("routes")));
            QCOMPARE(static_cast<QObject*>(window.data())->parent(), &engine);
            test::processEvents();
            QCOMPARE(calls, 1);
        }
        QVERIFY(window.isNull());
    }

    void qmlPluginLibraryOfAModule_data()
    {
        QTest::addColumn<QString>("module");
        QTest::addColumn<QString>("found");  // below the first import path ("A") or the second ("B")
        QTest::newRow("plugin") << "Lib.One" << "A/Lib/One/oneplugin";
        QTest::newRow("optional plugin") << "Lib.Two" << "A/Lib/Two/twoplugin";
        QTest::newRow("no plug-in of its own") << "Lib.Three" << "";
        QTest::newRow("only in the second path") << "Lib.Four" << "B/Lib/Four/fourplugin";
        QTest::newRow("in neither path") << "Lib.Five" << "";
    }

    // The library that a module's qmldir names, in the first import path that has the module
    // (the second path's Lib.One is never taken).
    void qmlPluginLibraryOfAModule()
    {
        QFETCH(QString, module);
        QFETCH(QString, found);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const auto qmldir = [&](const QString& path, const QByteArray& text) {
            QVERIFY(QDir().mkpath(dir.filePath(path)));
            QFile file(dir.filePath(path + QStringLiteral("/qmldir")));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(text);
        };
        qmldir(QStringLiteral("A/Lib/One"), "module Lib.One\nplugin oneplugin\nclassname One\n");
        qmldir(QStringLiteral("A/Lib/Two"), "module Lib.Two\n  optional   plugin twoplugin\ndepends QtQuick\n");
        qmldir(QStringLiteral("A/Lib/Three"), "module Lib.Three\nThing 1.0 Thing.qml\n");
        qmldir(QStringLiteral("B/Lib/One"), "module Lib.One\nplugin otherplugin\n");
        qmldir(QStringLiteral("B/Lib/Four"), "module Lib.Four\nplugin fourplugin\n");
        const QStringList paths{dir.filePath(QStringLiteral("A")), dir.filePath(QStringLiteral("B")),
                                QStringLiteral("qrc:/nowhere")};
        QCOMPARE(qmlPluginLibrary(module, paths), found.isEmpty() ? QString() : dir.filePath(found));
    }

    // The screens' plug-ins are loaded ahead, every one of them, and stay loaded: the engine
    // then finds them mapped.
    void screenPluginsLoadedAhead()
    {
        QQmlEngine engine;
        const QStringList paths = engine.importPathList();
        QCOMPARE(preloadScreenPlugins(paths), int(screenPluginModules().size()));
        for (const QString& module : screenPluginModules()) {
            const QString file = qmlPluginLibrary(module, paths);
            QVERIFY2(!file.isEmpty(), qPrintable(module));
            QVERIFY2(QLibrary(file).isLoaded(), qPrintable(module));
        }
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

        // The path is the router's reading: a fragment is no part of it either; an unknown
        // path shows the home screen.
        root->setProperty("location", QStringLiteral("/settings#top"));
        QCOMPARE(root->property("screen").value<QQuickItem*>()->property("route").toString(), QStringLiteral("/settings"));
        root->setProperty("location", QStringLiteral("/nowhere"));
        QCOMPARE(root->property("screen").value<QQuickItem*>()->property("route").toString(), QStringLiteral("/home"));
    }
};

QTEST_MAIN(WidgetsTest)
#include "widgets_test.moc"
