/*
 * Paints the application icon, renders it into an image and packs images into the bytes of an .ico
 * file. paintAppIcon() works on whatever painter it is given, and renderAppIcon() hands it one on
 * a transparent image. encodeIco() builds the bitmaps first, because the directory in front of
 * them states the length and offset of each.
 */
#include "widgets/tray_icon_image.h"

#include "theme/app_theme.h"
#include "widgets/painters.h"

#include <QBuffer>
#include <QDataStream>
#include <QPainter>

namespace vant {

void paintAppIcon(QPainter& painter, qreal size)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgba(palette::background));
    painter.drawRoundedRect(QRectF(0, 0, size, size), size * 0.2, size * 0.2);
    // The mark spans 28 of its 36 design units; grow it so that it fills the square.
    const qreal grown = size * VantHexPainter::designSize / 30.0;
    // For size 100 the mark is drawn 120 wide and shifted by -10, so the hexagon runs from about
    // 3.3 to 96.7.
    painter.translate((size - grown) / 2, (size - grown) / 2);
    VantHexPainter().paint(painter, QSizeF(grown, grown));
    painter.restore();
}

QImage renderAppIcon(int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, and the rounded corners leave some of them unpainted.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    paintAppIcon(painter, size);
    painter.end();
    return image;
}

QList<int> appIconSizes()
{
    return {16, 20, 24, 32, 40, 48, 64, 256};
}

QByteArray encodeIco(const QList<QImage>& images)
{
    QList<QByteArray> bitmaps;
    for (const QImage& source : images) {
        // The file stores straight colour values, not premultiplied ones.
        const QImage image = source.convertToFormat(QImage::Format_ARGB32);
        const int w = image.width();
        const int h = image.height();
        QByteArray bitmap;
        QDataStream out(&bitmap, QIODevice::WriteOnly);
        out.setByteOrder(QDataStream::LittleEndian);
        // BITMAPINFOHEADER; the height counts the colour rows and the mask rows.
        out << quint32(40) << qint32(w) << qint32(2 * h) << quint16(1) << quint16(32) << quint32(0)
            << quint32(0) << qint32(0) << qint32(0) << quint32(0) << quint32(0);
        // Rows go bottom up, as the bitmap format expects for a positive height.
        for (int y = h - 1; y >= 0; --y) {
            const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
            for (int x = 0; x < w; ++x)
                out << quint8(qBlue(line[x])) << quint8(qGreen(line[x])) << quint8(qRed(line[x]))
                    << quint8(qAlpha(line[x]));
        }
        // The AND mask: all zero, the alpha channel carries the transparency.
        const int maskStride = ((w + 31) / 32) * 4;
        // One bit per pixel, with rows padded to 32 bits: a width of 40 takes 8 bytes.
        bitmap.append(QByteArray(maskStride * h, '\0'));
        bitmaps.append(bitmap);
    }

    QByteArray file;
    QDataStream out(&file, QIODevice::WriteOnly);
    out.setByteOrder(QDataStream::LittleEndian);
    out << quint16(0) << quint16(1) << quint16(images.size());
    // A 6-byte header and 16 bytes per entry: with two images the first bitmap starts at 38.
    quint32 offset = 6 + 16 * quint32(images.size());
    for (qsizetype i = 0; i < images.size(); ++i) {
        const int w = images[i].width();
        const int h = images[i].height();
        // The side has a single byte, in which 0 stands for 256.
        out << quint8(w >= 256 ? 0 : w) << quint8(h >= 256 ? 0 : h) << quint8(0) << quint8(0) << quint16(1)
            << quint16(32) << quint32(bitmaps[i].size()) << quint32(offset);
        offset += quint32(bitmaps[i].size());
    }
    for (const QByteArray& bitmap : bitmaps)
        file.append(bitmap);
    return file;
}

}  // namespace vant
