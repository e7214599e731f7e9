// Build step: draws the application icon at every size into one .ico file.
#include "widgets/tray_icon_image.h"

#include <QFile>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output.ico>\n", argv[0]);
        return 2;
    }
    QList<QImage> images;
    for (int size : vant::appIconSizes())
        images.append(vant::renderAppIcon(size));
    QFile file(QString::fromLocal8Bit(argv[1]));
    if (!file.open(QIODevice::WriteOnly) || file.write(vant::encodeIco(images)) < 0) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
