#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>

namespace vant {

// The application's icon at one size: the hexagon mark on a dark rounded square.
QImage renderAppIcon(int size);

// The sizes that the icon file carries.
QList<int> appIconSizes();

// An .ico file holding the given square images (32-bit colour with alpha, up to 256 px).
QByteArray encodeIco(const QList<QImage>& images);

}  // namespace vant
