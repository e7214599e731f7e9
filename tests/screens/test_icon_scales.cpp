// The sidebar's line icons on the client's own (software) scene graph at the device pixel
// ratios desktops use: read from the window's pixels, each icon's ink must cover the whole of
// its outline, scaled by the ratio. The ratio (QT_SCALE_FACTOR) is fixed when an application
// starts, so the test runs itself once per ratio to draw the home screen, then reads that
// picture.

#include "window_fixture.h"

#include "shell/qml_engine.h"
#include "widgets/painters.h"

#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QTest>
#include <QTextStream>

#include <cmath>

using namespace vant;
using namespace vant::test;

namespace {

// Set in the drawing run: the folder its picture and its icons' places go to.
constexpr char drawInto[] = "VANT_TEST_ICONS_DRAW_INTO";

// The drawing run: the home screen as a signed-in user sees it, its picture (window.png, in
// device pixels) and each sidebar icon's name and place in the window (icons.txt, one
// "name x y width height" line per icon, in logical pixels).
int drawHomeScreen(const QString& folder)
{
    WindowFixture f;
    // As with the screens' pictures: VANT_QML_DIR draws another version of the QML over this
    // build (a copy of build/qml), for before/after comparisons.
    if (const QString dir = qEnvironmentVariable("VANT_QML_DIR"); !dir.isEmpty())
        f.qml.engine().addImportPath(dir);
    f.h.startSignedIn(subscriptionAnswer(true));
    if (!f.load(QStringLiteral("HomeScreen")))
        return 3;
    QFile places(folder + QStringLiteral("/icons.txt"));
    if (!places.open(QIODevice::WriteOnly | QIODevice::Text))
        return 4;
    QTextStream out(&places);
    for (int i = 0;; ++i) {
        QQuickItem* tile = f.item(QStringLiteral("navTile%1").arg(i));
        if (!tile)
            break;
        QQuickItem* icon = findItem(tile, QStringLiteral("navIcon"));
        if (!icon)
            return 5;
        const QRectF at = icon->mapRectToScene(icon->boundingRect());
        out << icon->property("name").toString() << ' ' << at.x() << ' ' << at.y() << ' ' << at.width() << ' '
            << at.height() << '\n';
    }
    const QImage picture = f.qml.render();
    return picture.save(folder + QStringLiteral("/window.png")) ? 0 : 6;
}

// The pixels of `area` that differ from its top-left pixel (the background: no icon reaches
// its grid's corner) by more than a faint antialiased edge does.
QRect inkBounds(const QImage& picture, QRect area)
{
    const QColor background = picture.pixelColor(area.topLeft());
    QRect ink;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = picture.pixelColor(x, y);
            const int difference = std::max({std::abs(c.red() - background.red()), std::abs(c.green() - background.green()),
                                             std::abs(c.blue() - background.blue())});
            if (difference > 24)
                ink |= QRect(x, y, 1, 1);
        }
    }
    return ink;
}

}  // namespace

class IconScalesTest : public QObject {
    Q_OBJECT

private slots:
    void sidebarIconsDrawnWhole_data();
    void sidebarIconsDrawnWhole();
};

void IconScalesTest::sidebarIconsDrawnWhole_data()
{
    QTest::addColumn<QString>("scale");
    QTest::newRow("1×") << QStringLiteral("1");
    QTest::newRow("1.5× (a common desktop scale)") << QStringLiteral("1.5");
    QTest::newRow("2×") << QStringLiteral("2");
}

void IconScalesTest::sidebarIconsDrawnWhole()
{
    QFETCH(QString, scale);
    const qreal ratio = scale.toDouble();
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    QProcess drawing;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_SCALE_FACTOR"), scale);
    env.insert(QString::fromLatin1(drawInto), folder.path());
    drawing.setProcessEnvironment(env);
    drawing.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    drawing.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(drawing.waitForFinished(120000));
    QCOMPARE(drawing.exitCode(), 0);

    const QImage picture(folder.filePath(QStringLiteral("window.png")));
    QCOMPARE(picture.size(), (QSizeF(1024, 680) * ratio).toSize());
    QFile places(folder.filePath(QStringLiteral("icons.txt")));
    QVERIFY(places.open(QIODevice::ReadOnly | QIODevice::Text));
    QTextStream in(&places);
    QStringList drawn;
    while (!in.atEnd()) {
        QString name;
        qreal x = 0, y = 0, width = 0, height = 0;
        in >> name >> x >> y >> width >> height;
        if (name.isEmpty())
            break;
        drawn.append(name);
        // Where the outline's ink belongs: the path's bounds and half the stroke around them,
        // on the icon's grid scaled to its place, in device pixels.
        const QPainterPath path = LineIconPainter::path(name);
        QVERIFY2(!path.isEmpty(), qPrintable(name));
        const qreal half = LineIconPainter::strokeWidth / 2;
        const qreal toPixels = width / LineIconPainter::grid * ratio;
        const QRectF outline = path.boundingRect().adjusted(-half, -half, half, half);
        const QRectF expected(x * ratio + outline.x() * toPixels, y * ratio + outline.y() * toPixels,
                              outline.width() * toPixels, outline.height() * toPixels);
        const QRect area = QRectF(x * ratio, y * ratio, width * ratio, height * ratio).toAlignedRect();
        const QRect ink = inkBounds(picture, area);
        const QString seen = QStringLiteral("%1 at %2×: ink %3,%4 %5×%6 in %7,%8 %9×%10 where %11,%12 %13×%14 belongs")
                                 .arg(name, scale)
                                 .arg(ink.x()).arg(ink.y()).arg(ink.width()).arg(ink.height())
                                 .arg(area.x()).arg(area.y()).arg(area.width()).arg(area.height())
                                 .arg(expected.x(), 0, 'f', 1).arg(expected.y(), 0, 'f', 1)
                                 .arg(expected.width(), 0, 'f', 1).arg(expected.height(), 0, 'f', 1);
        QVERIFY2(!ink.isEmpty(), qPrintable(seen));
        // Every side of the outline is drawn (to within a pixel and a half of antialiasing):
        // nothing is cut off at the icon's own box or at a part of it.
        const qreal slack = 1.5;
        QVERIFY2(ink.left() <= expected.left() + slack && ink.right() + 1 >= expected.right() - slack
                     && ink.top() <= expected.top() + slack && ink.bottom() + 1 >= expected.bottom() - slack,
                 qPrintable(seen));
        QVERIFY2(ink.left() >= expected.left() - slack && ink.right() + 1 <= expected.right() + slack
                     && ink.top() >= expected.top() - slack && ink.bottom() + 1 <= expected.bottom() + slack,
                 qPrintable(seen));
    }
    // The sidebar's own icons, in its order.
    QCOMPARE(drawn, (QStringList{QStringLiteral("home"), QStringLiteral("card"), QStringLiteral("gear")}));
}

int main(int argc, char** argv)
{
    chooseSceneGraph();  // the client's own
    if (const QByteArray folder = qgetenv(drawInto); !folder.isEmpty()) {
        QGuiApplication app(argc, argv);
        return drawHomeScreen(QString::fromLocal8Bit(folder));
    }
    QGuiApplication app(argc, argv);
    IconScalesTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_icon_scales.moc"
