#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>

class QPainter;

namespace vant {

// The application's icon: the hexagon mark on a dark rounded square, painted into a square
// of the given side (onto an image, or into a vector file).
void paintAppIcon(QPainter& painter, qreal size);

// The application's icon at one size, as an image.
QImage renderAppIcon(int size);

// The sizes that the icon file carries.
QList<int> appIconSizes();

// An .ico file holding the given square images (32-bit colour with alpha, up to 256 px).
QByteArray encodeIco(const QList<QImage>& images);

}  // namespace vant
