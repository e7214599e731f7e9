#pragma once

#include <QPointF>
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
    bool shouldRepaint(const AuroraPainter&) const { return true; }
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
    bool shouldRepaint(const NoisePainter&) const { return false; }

    static constexpr int dots = 800;
    static constexpr quint32 seed = 42;
};

// The brand's hexagon mark, designed on a 36 × 36 grid and scaled by the area's width.
class VantHexPainter {
public:
    void paint(QPainter& painter, QSizeF size) const;
    bool shouldRepaint(const VantHexPainter&) const { return false; }

    static constexpr qreal designSize = 36;
};

}  // namespace vant
