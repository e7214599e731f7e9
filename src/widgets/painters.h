#pragma once

#include <QList>
#include <QPointF>
#include <QRgb>
#include <QSizeF>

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

}  // namespace vant
