#include "widgets/painters.h"

#include "theme/app_theme.h"

#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QRandomGenerator>

#include <cmath>

namespace vant {

namespace {

QColor withOpacity(QRgb hue, qreal opacity)
{
    QColor colour = QColor::fromRgba(hue);
    colour.setAlphaF(float(std::clamp(opacity, 0.0, 1.0)));
    return colour;
}

void paintGlow(QPainter& painter, QPointF centre, qreal radius, QRgb hue, qreal opacity)
{
    if (radius <= 0)
        return;
    QRadialGradient gradient(centre, radius);
    gradient.setColorAt(0, withOpacity(hue, opacity));
    gradient.setColorAt(1, withOpacity(hue, 0));
    painter.setPen(Qt::NoPen);
    painter.setBrush(gradient);
    painter.drawEllipse(centre, radius, radius);
}

}  // namespace

QList<AuroraPainter::Glow> AuroraPainter::glows(QSizeF size) const
{
    const qreal w = size.width();
    const qreal h = size.height();
    const qreal k = _intensity * 0.08;
    return {{{0.5 * w, 0.35 * h}, 0.65 * w, palette::accent, 0.7 * k},
            {{0.2 * w, 0.75 * h}, 0.4 * w, palette::violet, 0.45 * k},
            {{0.82 * w, 0.22 * h}, 0.35 * w, palette::secondary, 0.35 * k}};
}

void AuroraPainter::paint(QPainter& painter, QSizeF size) const
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    for (const Glow& glow : glows(size))
        paintGlow(painter, glow.centre, glow.radius, glow.hue, glow.opacity);
    painter.restore();
}

void RingsPainter::paint(QPainter& painter, QSizeF size) const
{
    const QPointF centre(_centre.x() * size.width(), _centre.y() * size.height());
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    for (int i = 0; i < 2; ++i) {
        const qreal phase = std::fmod(_progress + 0.5 * i, 1.0);
        const qreal p = phase < 0 ? phase + 1 : phase;
        const qreal radius = minRadius + growth * p;
        QPen pen(withOpacity(palette::accent, peakOpacity * (1 - p)), 1);
        painter.setPen(pen);
        painter.drawEllipse(centre, radius, radius);
    }
    painter.restore();
}

QList<QPointF> NoisePainter::dotCentres(QSizeF size)
{
    QRandomGenerator generator(seed);
    QList<QPointF> centres;
    centres.reserve(dots);
    for (int i = 0; i < dots; ++i) {
        const qreal u = generator.generateDouble();
        const qreal v = generator.generateDouble();
        centres.append({u * size.width(), v * size.height()});
    }
    return centres;
}

void NoisePainter::paint(QPainter& painter, QSizeF size) const
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(withOpacity(0xFFFFFFFF, opacity));
    for (const QPointF& centre : dotCentres(size))
        painter.drawEllipse(centre, radius, radius);
    painter.restore();
}

void VantHexPainter::paint(QPainter& painter, QSizeF size) const
{
    const qreal scale = size.width() / designSize;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(scale, scale);

    QPainterPath hexagon;
    hexagon.moveTo(18, 4);
    hexagon.lineTo(32, 12);
    hexagon.lineTo(32, 24);
    hexagon.lineTo(18, 32);
    hexagon.lineTo(4, 24);
    hexagon.lineTo(4, 12);
    hexagon.closeSubpath();

    painter.fillPath(hexagon, QColor::fromRgba(palette::accent12));
    painter.strokePath(hexagon, QPen(QColor::fromRgba(palette::accent), 1.5, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));

    painter.setPen(QPen(withOpacity(palette::accent, 0.35), 0.75));
    painter.drawLine(QPointF(18, 4), QPointF(18, 32));
    painter.drawLine(QPointF(4, 18), QPointF(32, 18));

    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgba(palette::accent));
    painter.drawEllipse(QPointF(18, 18), 3, 3);
    painter.restore();
}

}  // namespace vant
