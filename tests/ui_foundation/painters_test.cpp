// The painters drawn into images: where their shapes land and how strong they are.
#include "theme/app_theme.h"
#include "widgets/painters.h"
#include "widgets/tray_icon_image.h"

#include <QBuffer>
#include <QImageReader>
#include <QLineF>
#include <QPainter>
#include <QPainterPath>
#include <QTest>

#include <cmath>

using namespace vant;

namespace {

// A float image keeps the faint alphas of the decorations exact enough to compare.
QImage blankImage(QSize size)
{
    QImage image(size, QImage::Format_RGBA32FPx4_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

template <typename Painter>
QImage paintInto(const Painter& painter, QSize area, QSize canvas, QPoint offset = {})
{
    QImage image = blankImage(canvas);
    QPainter p(&image);
    p.translate(offset);
    painter.paint(p, QSizeF(area));
    p.end();
    return image;
}

struct Rgba {
    double r = 0, g = 0, b = 0, a = 0;  // premultiplied
};

Rgba pixel(const QImage& image, int x, int y)
{
    const QColor c = image.pixelColor(x, y);  // un-premultiplied
    const double a = c.alphaF();
    return {c.redF() * a, c.greenF() * a, c.blueF() * a, a};
}

// One glow as drawn: `opacity` at the centre falling linearly to nothing at `radius`.
struct Glow {
    QPointF centre;
    double radius;
    QRgb hue;
    double opacity;
};

Rgba composite(const QList<Glow>& glows, QPointF at)
{
    Rgba out;
    for (const Glow& glow : glows) {
        const double d = std::hypot(at.x() - glow.centre.x(), at.y() - glow.centre.y());
        const double a = d >= glow.radius ? 0 : glow.opacity * (1 - d / glow.radius);
        const QColor hue = QColor::fromRgba(glow.hue);
        out.r = hue.redF() * a + out.r * (1 - a);
        out.g = hue.greenF() * a + out.g * (1 - a);
        out.b = hue.blueF() * a + out.b * (1 - a);
        out.a = a + out.a * (1 - a);
    }
    return out;
}

// Sum of alpha along the horizontal ray right of `centre`, within `window` pixels of `radius`.
double inkAtRadius(const QImage& image, QPoint centre, int radius, int window = 2)
{
    double sum = 0;
    for (int x = centre.x() + radius - window; x <= centre.x() + radius + window; ++x)
        sum += image.pixelColor(x, centre.y()).alphaF();
    return sum;
}

}  // namespace

class PaintersTest : public QObject {
    Q_OBJECT

private slots:
    void auroraGlows_data()
    {
        QTest::addColumn<double>("intensity");
        QTest::addColumn<double>("accentOpacity");
        QTest::addColumn<double>("violetOpacity");
        QTest::addColumn<double>("cyanOpacity");
        QTest::newRow("connected") << 1.0 << 0.056 << 0.036 << 0.028;
        QTest::newRow("idle") << 0.75 << 0.042 << 0.027 << 0.021;
    }

    // On 1000 × 600 the glows sit at (500, 210) r 650, (200, 450) r 400 and (820, 132) r 350;
    // the canvas is larger than the area so that the edge of each glow can be seen.
    void auroraGlows()
    {
        QFETCH(double, intensity);
        QFETCH(double, accentOpacity);
        QFETCH(double, violetOpacity);
        QFETCH(double, cyanOpacity);
        const QPoint offset(700, 700);
        const QImage image = paintInto(AuroraPainter(intensity), {1000, 600}, {2400, 2000}, offset);
        const QList<Glow> glows = {
            {QPointF(500, 210), 650, palette::accent, accentOpacity},
            {QPointF(200, 450), 400, palette::violet, violetOpacity},
            {QPointF(820, 132), 350, palette::secondary, cyanOpacity},
        };
        const QList<QPointF> probes = {
            {500, 210}, {200, 450}, {820, 132},           // the three centres
            {500 - 600, 210}, {200, 450 + 380}, {820 + 330, 132 - 60},  // near each rim
            {500, 210 - 660}, {500 + 660, 210 + 300},      // beyond every glow
            {350, 300}, {700, 500},
        };
        for (const QPointF& at : probes) {
            const Rgba want = composite(glows, at);
            const Rgba got = pixel(image, int(at.x()) + offset.x(), int(at.y()) + offset.y());
            const QByteArray where = QByteArray::number(at.x()) + "," + QByteArray::number(at.y());
            QVERIFY2(std::abs(got.a - want.a) < 0.002, where + " alpha " + QByteArray::number(got.a)
                                                           + " want " + QByteArray::number(want.a));
            QVERIFY2(std::abs(got.g - want.g) < 0.002, where + " green");
            QVERIFY2(std::abs(got.r - want.r) < 0.002, where + " red");
            QVERIFY2(std::abs(got.b - want.b) < 0.002, where + " blue");
        }
        // The glows are radius-bound by the width alone: nothing at 651 from the first centre
        // straight up, even though the area is only 600 high.
        QCOMPARE(pixel(image, 500 + offset.x(), 210 - 651 + offset.y()).a, 0.0);
        QVERIFY(pixel(image, 500 + offset.x(), 210 - 640 + offset.y()).a > 0);
    }

    void auroraIsBrighterByAThirdWhenConnected()
    {
        const QImage bright = paintInto(AuroraPainter(1.0), {1000, 600}, {1000, 600});
        const QImage dim = paintInto(AuroraPainter(0.75), {1000, 600}, {1000, 600});
        const double ratio = pixel(bright, 500, 210).a / pixel(dim, 500, 210).a;
        QVERIFY2(std::abs(ratio - 4.0 / 3.0) < 0.02, QByteArray::number(ratio));
    }

    void ringsRadiiAndOpacities_data()
    {
        QTest::addColumn<double>("progress");
        QTest::addColumn<int>("firstRadius");
        QTest::addColumn<double>("firstOpacity");
        QTest::addColumn<int>("secondRadius");
        QTest::addColumn<double>("secondOpacity");
        QTest::newRow("start") << 0.0 << 120 << 0.12 << 200 << 0.06;
        QTest::newRow("three quarters") << 0.75 << 240 << 0.03 << 160 << 0.09;
        QTest::newRow("half") << 0.5 << 200 << 0.06 << 120 << 0.12;
    }

    void ringsRadiiAndOpacities()
    {
        QFETCH(double, progress);
        QFETCH(int, firstRadius);
        QFETCH(double, firstOpacity);
        QFETCH(int, secondRadius);
        QFETCH(double, secondOpacity);
        // 601 wide with the centre at half: the centre falls on 300.5, so a ring of radius r
        // covers exactly the pixel column 300 + r on the horizontal axis.
        const QImage image = paintInto(RingsPainter(progress, {0.5, 0.5}), {601, 601}, {601, 601});
        const QPoint centre(300, 300);
        QVERIFY2(std::abs(inkAtRadius(image, centre, firstRadius) - firstOpacity) < 0.01,
                 QByteArray::number(inkAtRadius(image, centre, firstRadius)));
        QVERIFY2(std::abs(inkAtRadius(image, centre, secondRadius) - secondOpacity) < 0.01,
                 QByteArray::number(inkAtRadius(image, centre, secondRadius)));
        // Nothing between and around the two rings.
        for (int r : {100, 140, 180, 220, 260, 290})
            if (std::abs(r - firstRadius) > 5 && std::abs(r - secondRadius) > 5)
                QCOMPARE(inkAtRadius(image, centre, r), 0.0);
        // Ring radii do not follow the area's size: the same radius on a larger area.
        const QImage large = paintInto(RingsPainter(progress, {0.5, 0.5}), {1201, 1201}, {1201, 1201});
        QVERIFY(std::abs(inkAtRadius(large, {600, 600}, firstRadius) - firstOpacity) < 0.01);
    }

    void ringsCentreIsAFractionOfTheArea()
    {
        const QImage image = paintInto(RingsPainter(0.0, {0.25, 0.75}), {801, 401}, {801, 401});
        // centre at (200.25, 300.75): the first ring crosses the horizontal axis at x ≈ 320
        double ink = 0;
        for (int x = 316; x <= 324; ++x)
            ink += image.pixelColor(x, 300).alphaF();
        QVERIFY2(std::abs(ink - 0.12) < 0.02, QByteArray::number(ink));
    }

    void ringsRepaintRule_data()
    {
        QTest::addColumn<double>("oldProgress");
        QTest::addColumn<QPointF>("oldCentre");
        QTest::addColumn<double>("newProgress");
        QTest::addColumn<QPointF>("newCentre");
        QTest::addColumn<bool>("repaint");
        QTest::newRow("same") << 0.3 << QPointF(0.5, 0.38) << 0.3 << QPointF(0.5, 0.38) << false;
        QTest::newRow("progress") << 0.3 << QPointF(0.5, 0.38) << 0.31 << QPointF(0.5, 0.38) << true;
        QTest::newRow("centre") << 0.3 << QPointF(0.5, 0.38) << 0.3 << QPointF(0.5, 0.46) << true;
    }

    void ringsRepaintRule()
    {
        QFETCH(double, oldProgress);
        QFETCH(QPointF, oldCentre);
        QFETCH(double, newProgress);
        QFETCH(QPointF, newCentre);
        QFETCH(bool, repaint);
        QCOMPARE(RingsPainter(newProgress, newCentre).shouldRepaint(RingsPainter(oldProgress, oldCentre)), repaint);
    }

    void noiseIsTheSameOnEveryPaint()
    {
        const QImage first = paintInto(NoisePainter(), {400, 300}, {400, 300});
        const QImage second = paintInto(NoisePainter(), {400, 300}, {400, 300});
        QCOMPARE(first, second);

        int inked = 0;
        double strongest = 0;
        for (int y = 0; y < first.height(); ++y)
            for (int x = 0; x < first.width(); ++x) {
                const double a = first.pixelColor(x, y).alphaF();
                inked += a > 0;
                strongest = std::max(strongest, a);
            }
        // 800 faint white dots of radius 0.6 spread over the area.
        QVERIFY2(inked > 400, QByteArray::number(inked));
        QVERIFY2(strongest <= 0.05 && strongest > 0.005, QByteArray::number(strongest));
    }

    void hexagonMark_data()
    {
        QTest::addColumn<QSize>("area");
        QTest::newRow("design size") << QSize(36, 36);
        QTest::newRow("half size in a tall area") << QSize(18, 40);
        QTest::newRow("double size") << QSize(72, 72);
    }

    // Probes in design units, scaled by width / 36.
    void hexagonMark()
    {
        QFETCH(QSize, area);
        const double scale = area.width() / 36.0;
        const QImage image = paintInto(VantHexPainter(), area, area);
        const auto at = [&](double x, double y) {
            return pixel(image, int(x * scale), int(y * scale));
        };
        const QColor accent = QColor::fromRgba(palette::accent);

        // The dot in the middle: solid Accent.
        const Rgba dot = at(18, 18);
        QVERIFY2(dot.a > 0.99, QByteArray::number(dot.a));
        QVERIFY(std::abs(dot.g - accent.greenF()) < 0.01 && dot.r < 0.01);

        // Inside the hexagon, away from lines: the 12 % Accent fill.
        const Rgba fill = at(11, 14.5);
        QVERIFY2(std::abs(fill.a - 0x1F / 255.0) < 0.01, QByteArray::number(fill.a));

        // The outline along the right side and at the top vertex: strong Accent, the
        // strongest pixel next to the design point (the stroke is 1.5 units wide).
        const auto strongestNear = [&](double x, double y) {
            double best = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    best = std::max(best, pixel(image, int(x * scale) + dx, int(y * scale) + dy).a);
            return best;
        };
        QVERIFY(strongestNear(32, 21) > 0.3 * std::min(1.0, 2 * scale));
        QVERIFY(strongestNear(18, 4) > 0.3 * std::min(1.0, 2 * scale));

        // The vertical axis: the fill with a 35 % line over it, brighter than the fill.
        const Rgba axis = at(18, 9);
        QVERIFY2(axis.a > fill.a + 0.05, QByteArray::number(axis.a));

        // Outside the hexagon: nothing.
        QCOMPARE(at(2, 2).a, 0.0);
        QCOMPARE(at(34, 34).a, 0.0);

        // Nothing below the mark's square, whatever the area's height.
        for (int y = area.width(); y < area.height(); ++y)
            for (int x = 0; x < area.width(); ++x)
                QCOMPARE(pixel(image, x, y).a, 0.0);
    }

    void hexagonAtDesignSizeMatchesTheDesignPath()
    {
        const QImage image = paintInto(VantHexPainter(), {36, 36}, {36, 36});
        // The path's left side is the column x = 4 between y = 12 and 24: ink there, none at x = 2.
        for (int y = 13; y < 24; ++y) {
            QVERIFY(pixel(image, 4, y).a > 0.4);
            QCOMPARE(pixel(image, 2, y).a, 0.0);
        }
    }

    void trayIconFileHoldsEverySize()
    {
        QList<QImage> images;
        for (int size : appIconSizes())
            images.append(renderAppIcon(size));
        QByteArray bytes = encodeIco(images);
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer, "ico");
        QCOMPARE(reader.imageCount(), int(appIconSizes().size()));
        QList<int> sizes;
        for (int i = 0; i < reader.imageCount(); ++i) {
            QVERIFY(reader.jumpToImage(i));
            const QImage image = reader.read();
            QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
            QCOMPARE(image.width(), image.height());
            sizes.append(image.width());
            // The mark's Accent dot in the middle, the transparent corner outside the rounded square.
            const QColor middle = image.pixelColor(image.width() / 2, image.height() / 2);
            QVERIFY2(middle.green() > 200 && middle.red() < 60, qPrintable(middle.name(QColor::HexArgb)));
            QVERIFY(image.pixelColor(0, 0).alpha() < 40);  // rounded away
        }
        QCOMPARE(sizes, appIconSizes());
    }

    // The SVG path texts of the line icons: where each command takes the path, the arcs'
    // centres and directions (the point halfway along a path tells which way an arc bulges),
    // and texts that cannot be read.
    void svgPaths_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QRectF>("bounds");
        QTest::addColumn<QPointF>("halfway");
        QTest::addColumn<QPointF>("end");
        QTest::newRow("half circle, negative sweep: bulges right")
            << "M12 12 A4 4 0 1 0 12 4" << QRectF(12, 4, 4, 8) << QPointF(16, 8) << QPointF(12, 4);
        QTest::newRow("half circle, positive sweep: bulges left")
            << "M12 12 A4 4 0 1 1 12 4" << QRectF(8, 4, 4, 8) << QPointF(8, 8) << QPointF(12, 4);
        QTest::newRow("whole circle of two halves")
            << "M12 12 A4 4 0 1 0 12 4 A4 4 0 1 0 12 12" << QRectF(8, 4, 8, 8) << QPointF(12, 4) << QPointF(12, 12);
        QTest::newRow("small quarter arc round (10, 10)")
            << "M0 10 A10 10 0 0 1 10 0" << QRectF(0, 0, 10, 10) << QPointF(10 - 5 * M_SQRT2, 10 - 5 * M_SQRT2)
            << QPointF(10, 0);
        QTest::newRow("large arc: three quarters round (10, 10)")
            << "M0 10 A10 10 0 1 0 10 0" << QRectF(0, 0, 20, 20) << QPointF(10 + 5 * M_SQRT2, 10 + 5 * M_SQRT2)
            << QPointF(10, 0);
        QTest::newRow("radii too small grow to reach")
            << "M0 0 A1 1 0 0 1 10 0" << QRectF(0, -5, 10, 5) << QPointF(5, -5) << QPointF(10, 0);
        QTest::newRow("zero radius is a line") << "M0 0 A0 4 0 0 1 10 0" << QRectF(0, 0, 10, 0) << QPointF(5, 0)
                                               << QPointF(10, 0);
        QTest::newRow("lines, closed: back at the start")
            << "M3 6 L21 6 L21 18 L3 18 Z" << QRectF(3, 6, 18, 12) << QPointF(21, 18) << QPointF(3, 6);
        QTest::newRow("pairs after a move are lines") << "M0 0 4 0 4 2" << QRectF(0, 0, 4, 2) << QPointF(3, 0)
                                                      << QPointF(4, 2);
        QTest::newRow("horizontal and vertical") << "M1 1 H5 V4" << QRectF(1, 1, 4, 3) << QPointF(4.5, 1)
                                                 << QPointF(5, 4);
        QTest::newRow("symmetric cubic") << "M0 0 C0 10 10 10 10 0" << QRectF(0, 0, 10, 7.5) << QPointF(5, 7.5)
                                         << QPointF(10, 0);
        QTest::newRow("commas and signs") << "M-1,-1L1e1,-1" << QRectF(-1, -1, 11, 0) << QPointF(4.5, -1)
                                          << QPointF(10, -1);
        QTest::newRow("unknown command") << "M1 1 X 3 3" << QRectF() << QPointF() << QPointF();
        QTest::newRow("relative command (not read)") << "M1 1 l 3 3" << QRectF() << QPointF() << QPointF();
        QTest::newRow("numbers before a command") << "1 2 L 3 3" << QRectF() << QPointF() << QPointF();
        QTest::newRow("a number short") << "M1 1 L3" << QRectF() << QPointF() << QPointF();
        QTest::newRow("an arc short") << "M1 1 A4 4 0 1 0 12" << QRectF() << QPointF() << QPointF();
        QTest::newRow("empty") << "" << QRectF() << QPointF() << QPointF();
    }

    void svgPaths()
    {
        QFETCH(QString, text);
        QFETCH(QRectF, bounds);
        QFETCH(QPointF, halfway);
        QFETCH(QPointF, end);
        const QPainterPath path = LineIconPainter::parseSvgPath(text);
        if (bounds.isNull()) {
            QVERIFY2(path.isEmpty(), qPrintable(QStringLiteral("%1 elements").arg(path.elementCount())));
            return;
        }
        const auto near = [](QPointF a, QPointF b) { return QLineF(a, b).length() < 0.01; };
        const QRectF got = path.boundingRect();
        QVERIFY2(near(got.topLeft(), bounds.topLeft()) && near(got.bottomRight(), bounds.bottomRight()),
                 qPrintable(QStringLiteral("%1,%2 %3×%4").arg(got.x()).arg(got.y()).arg(got.width()).arg(got.height())));
        const QPointF mid = path.pointAtPercent(0.5);
        QVERIFY2(near(mid, halfway), qPrintable(QStringLiteral("halfway at %1,%2").arg(mid.x()).arg(mid.y())));
        QVERIFY(near(path.currentPosition(), end));
    }

    // Every icon there is reads whole and stays on its grid, the stroke included.
    void lineIcons_data()
    {
        QTest::addColumn<QString>("name");
        for (const QString& name : LineIconPainter::names())
            QTest::newRow(qPrintable(name)) << name;
    }

    void lineIcons()
    {
        QFETCH(QString, name);
        const QPainterPath path = LineIconPainter::path(name);
        QVERIFY(!path.isEmpty());
        const qreal half = LineIconPainter::strokeWidth / 2;
        const QRectF grid(0, 0, LineIconPainter::grid, LineIconPainter::grid);
        QVERIFY(grid.contains(path.boundingRect().adjusted(-half, -half, half, half)));
    }

    // An icon is drawn at the painter's scale: at twice the pixels it covers the same part of
    // its area (it is not a picture of the 1× icon stretched or cut), and an unknown name draws
    // nothing.
    void lineIconScales()
    {
        const auto ink = [](const QString& name, int pixels) {
            QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::transparent);
            QPainter p(&image);
            LineIconPainter(name, Qt::white).paint(p, QSizeF(pixels, pixels));
            p.end();
            double covered = 0;
            QRect bounds;
            for (int y = 0; y < pixels; ++y) {
                for (int x = 0; x < pixels; ++x) {
                    const int alpha = qAlpha(image.pixel(x, y));
                    covered += alpha / 255.0;
                    if (alpha > 0)
                        bounds |= QRect(x, y, 1, 1);
                }
            }
            return std::pair{covered / (pixels * pixels), bounds};
        };
        const auto [small, smallBounds] = ink(QStringLiteral("home"), 24);
        const auto [large, largeBounds] = ink(QStringLiteral("home"), 48);
        QVERIFY(small > 0.05);
        QVERIFY2(std::abs(large - small) < 0.2 * small, qPrintable(QStringLiteral("%1 against %2").arg(large).arg(small)));
        QVERIFY(std::abs(largeBounds.right() - 2 * smallBounds.right()) <= 2);
        QVERIFY(std::abs(largeBounds.bottom() - 2 * smallBounds.bottom()) <= 2);
        QCOMPARE(ink(QStringLiteral("no such icon"), 24).first, 0.0);
    }
};

QTEST_MAIN(PaintersTest)
#include "painters_test.moc"
