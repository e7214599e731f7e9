#pragma once

#include <QColor>
#include <QList>
#include <QPainterPath>
#include <QPointF>
#include <QRgb>
#include <QSizeF>
#include <QString>

class QPainter;

namespace vant {

// The decorative painters. Each draws only from its inputs and the size of the area it is
// given; the items in painted_items.h host them.

// Three faint coloured glows (mint, violet, cyan) over the background.
class AuroraPainter {
public:
    explicit AuroraPainter(qreal intensity) : _intensity(intensity) {}
    void paint(QPainter& painter, QSizeF size) const;

    // One glow: the hue at `opacity` in the centre, falling linearly to nothing at `radius`.
    struct Glow {
        QPointF centre;
        qreal radius;
        QRgb hue;
        qreal opacity;
    };
    // The three glows over an area of `size`, in the order they are drawn.
    QList<Glow> glows(QSizeF size) const;
    qreal intensity() const { return _intensity; }

private:
    qreal _intensity;
};

// Two outline rings half a cycle apart, growing from 120 to 280 while they fade out.
class RingsPainter {
public:
    RingsPainter(qreal progress, QPointF centre) : _progress(progress), _centre(centre) {}
    void paint(QPainter& painter, QSizeF size) const;
    bool shouldRepaint(const RingsPainter& old) const
    {
        return old._progress != _progress || old._centre != _centre;
    }

    static constexpr qreal minRadius = 120;
    static constexpr qreal growth = 160;
    static constexpr qreal peakOpacity = 0.12;

private:
    qreal _progress;
    QPointF _centre;
};

// A fixed grain of 800 faint white dots, the same on every paint of an area of one size.
class NoisePainter {
public:
    void paint(QPainter& painter, QSizeF size) const;
    // Where the dots fall on an area of `size`: the same on every call.
    static QList<QPointF> dotCentres(QSizeF size);

    static constexpr int dots = 800;
    static constexpr quint32 seed = 42;
    static constexpr qreal radius = 0.6;
    static constexpr qreal opacity = 0.025;
};

// The brand's hexagon mark, designed on a 36 × 36 grid and scaled by the area's width.
class VantHexPainter {
public:
    void paint(QPainter& painter, QSizeF size) const;

    static constexpr qreal designSize = 36;
};

// The small outline icons: a path on a 24 × 24 grid, stroked 1.7 wide with round caps and
// joins, scaled to the area it is given. The painter draws through the painter's own
// transform, so an icon is as sharp at any device pixel ratio as the painter's device.
class LineIconPainter {
public:
    LineIconPainter(QString name, QColor colour) : _name(std::move(name)), _colour(colour) {}
    void paint(QPainter& painter, QSizeF size) const;

    static constexpr qreal grid = 24;
    static constexpr qreal strokeWidth = 1.7;
    // The icon of that name on its grid; empty for an unknown name.
    static QPainterPath path(const QString& name);
    // The names of every icon there is.
    static QStringList names();
    // The path of an SVG path text of absolute commands (M, L, H, V, C, A, Z); empty when the
    // text has anything else in it.
    static QPainterPath parseSvgPath(QStringView text);

private:
    QString _name;
    QColor _colour;
};

}  // namespace vant
