// Build step: draws the application icon for the desktop's icon theme, as PNG images of the
// theme's usual sizes and as one SVG, laid out as the hicolor theme wants them:
//   <out>/<n>x<n>/apps/<name>.png and <out>/scalable/apps/<name>.svg
#include "widgets/tray_icon_image.h"

#include <QDir>
#include <QPainter>
#include <QSvgGenerator>

#include <cstdio>

namespace {

constexpr int themeSizes[] = {16, 24, 32, 48, 64, 128, 256, 512};
constexpr int svgSide = 256;

bool writeSvg(const QString& path)
{
    QSvgGenerator svg;
    svg.setFileName(path);
    svg.setSize(QSize(svgSide, svgSide));
    svg.setViewBox(QRect(0, 0, svgSide, svgSide));
    svg.setTitle(QStringLiteral("VANT"));
    QPainter painter;
    if (!painter.begin(&svg))
        return false;
    vant::paintAppIcon(painter, svgSide);
    return painter.end();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <output dir> <icon name>\n", argv[0]);
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    const QString name = QString::fromLocal8Bit(argv[2]);

    for (const int size : themeSizes) {
        const QString dir = QStringLiteral("%1x%1/apps").arg(size);
        const QString path = out.filePath(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
        if (!out.mkpath(dir) || !vant::renderAppIcon(size).save(path, "PNG")) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
    }
    const QString svgPath = out.filePath(QStringLiteral("scalable/apps/") + name + QStringLiteral(".svg"));
    if (!out.mkpath(QStringLiteral("scalable/apps")) || !writeSvg(svgPath)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(svgPath));
        return 1;
    }
    return 0;
}
