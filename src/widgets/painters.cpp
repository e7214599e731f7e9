/*
 * Draws decorative backgrounds, a hexagon mark and small line icons from stored inputs and the
 * size of the area. Where a paint() draws, save() and restore() keep its pen, brush and transform
 * changes from the caller. Backgrounds are placed by fractions of the area, while the mark and the
 * icons use fixed design grids under a scaling transform. Icons start as SVG path texts in a
 * table, are parsed into QPainterPaths on the first lookup and are then found by name.
 */
#include "widgets/painters.h"

#include "theme/app_theme.h"

#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QRandomGenerator>

#include <QHash>
#include <QtMath>

#include <array>
#include <cmath>
#include <optional>

namespace vant {

namespace {

// Replaces whatever alpha the hue carries. An opacity outside 0 to 1 is clamped, so 1.3 gives a
// fully opaque colour.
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
    // Intensity 1 gives 0.08, and with it opacities of 0.056, 0.036 and 0.028. The radii follow
    // the width alone, so the glows stay circles in an area of any shape.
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
        // fmod keeps the sign of its first argument, so a negative phase is moved up by one:
        // progress -0.2 gives 0.8 and 0.3. Progress 0.75 puts the rings at 0.75 and 0.25, that is
        // at radii 240 and 160.
        const qreal phase = std::fmod(_progress + 0.5 * i, 1.0);
        const qreal p = phase < 0 ? phase + 1 : phase;
        const qreal radius = minRadius + growth * p;
        // The opacity falls to zero as p nears 1, so a ring has faded out before it jumps back to
        // the smallest radius.
        QPen pen(withOpacity(palette::accent, peakOpacity * (1 - p)), 1);
        painter.setPen(pen);
        painter.drawEllipse(centre, radius, radius);
    }
    painter.restore();
}

QList<QPointF> NoisePainter::dotCentres(QSizeF size)
{
    // A new generator with the fixed seed restarts the same sequence on each call, which keeps the
    // grain from flickering between paints. After a resize the dots keep their relative places, as
    // the fractions stay the same.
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
    // The width alone sets the scale, so the mark fits a square area. At 72 wide the scale is 2
    // and the 1.5 outline comes out 3 wide.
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

// ---- LineIconPainter

namespace {

struct IconPath {
    const char* name;
    const char* path;
};

// A new icon needs just a row here, but its text must keep to what parseSvgPath() accepts:
// otherwise its path is empty and paint() draws nothing. Full circles are written as two half
// arcs, since an arc that ends where it starts has no definite centre.
constexpr IconPath iconPaths[] = {
    {"person", "M12 12 A4 4 0 1 0 12 4 A4 4 0 1 0 12 12 M4 21 C4 16.5 7.5 14 12 14 C16.5 14 20 16.5 20 21"},
    {"key", "M8 15 A4 4 0 1 0 8 7 A4 4 0 1 0 8 15 M12 11 L21 11 M18 11 L18 14 M21 11 L21 14"},
    {"home", "M3 11 L12 4 L21 11 M5 9.5 L5 20 L19 20 L19 9.5 M10 20 L10 14 L14 14 L14 20"},
    {"card", "M3 6 L21 6 L21 18 L3 18 Z M3 10 L21 10 M6 14.5 L11 14.5"},
    {"gear", "M12 15 A3 3 0 1 0 12 9 A3 3 0 1 0 12 15 M12 2.5 L12 5.5 M12 18.5 L12 21.5 M2.5 12 L5.5 12 "
             "M18.5 12 L21.5 12 M5.3 5.3 L7.4 7.4 M16.6 16.6 L18.7 18.7 M5.3 18.7 L7.4 16.6 M16.6 7.4 L18.7 5.3 "
             "M12 18 A6 6 0 1 0 12 6 A6 6 0 1 0 12 18"},
    {"devices", "M2 5 L16 5 L16 15 L2 15 Z M6 19 L12 19 M9 15 L9 19 M17 9 L22 9 L22 20 L17 20 Z"},
    {"infinity", "M12 12 C9.5 8 5 8 5 12 C5 16 9.5 16 12 12 C14.5 8 19 8 19 12 C19 16 14.5 16 12 12"},
    {"fork", "M12 21 L12 12 M12 12 L6 5 M12 12 L18 5 M3.5 5 L6 5 L6 7.5 M20.5 5 L18 5 L18 7.5"},
    {"renew", "M19 9 A7.5 7.5 0 0 0 5.2 8 M5 4 L5 8.2 L9.2 8.2 M5 15 A7.5 7.5 0 0 0 18.8 16 M19 20 L19 15.8 L14.8 15.8"},
};

// An elliptical arc from `from` to `to` as SVG describes it, in cubic curves of at most a
// quarter turn each.
void arcTo(QPainterPath& path, QPointF from, qreal rx, qreal ry, qreal rotationDegrees, bool large, bool sweep,
           QPointF to)
{
    rx = std::abs(rx);
    ry = std::abs(ry);
    // Either case would lead to a division by zero below. A missing radius leaves a straight line,
    // and equal ends add no curve.
    if (rx == 0 || ry == 0 || from == to) {
        path.lineTo(to);
        return;
    }
    const qreal phi = qDegreesToRadians(rotationDegrees);
    const qreal c = std::cos(phi);
    const qreal s = std::sin(phi);
    // The end points in the ellipse's own axes, relative to their middle.
    const qreal dx = (from.x() - to.x()) / 2;
    const qreal dy = (from.y() - to.y()) / 2;
    const qreal x1 = c * dx + s * dy;
    const qreal y1 = -s * dx + c * dy;
    // Radii too small to reach from one end to the other grow until they just do.
    const qreal reach = x1 * x1 / (rx * rx) + y1 * y1 / (ry * ry);
    if (reach > 1) {
        // Both radii grow by the same factor, which keeps the shape. Radii of 1 across a distance
        // of 4 give a reach of 4 and become 2.
        rx *= std::sqrt(reach);
        ry *= std::sqrt(reach);
    }
    const qreal num = rx * rx * ry * ry - rx * rx * y1 * y1 - ry * ry * x1 * x1;
    const qreal den = rx * rx * y1 * y1 + ry * ry * x1 * x1;
    // Two ellipses can pass through both ends, and the sign picks the one that fits the flags.
    // When the ends lie a full diameter apart, num is 0 in exact arithmetic, but rounding may take
    // it below and the root would be NaN, hence max(). From (12, 12) to (12, 4) with radius 4,
    // coef is 0 and the centre is (12, 8).
    const qreal coef = (large == sweep ? -1 : 1) * std::sqrt(std::max<qreal>(0, num / den));
    const qreal cx1 = coef * rx * y1 / ry;
    const qreal cy1 = -coef * ry * x1 / rx;
    const QPointF centre(c * cx1 - s * cy1 + (from.x() + to.x()) / 2, s * cx1 + c * cy1 + (from.y() + to.y()) / 2);
    const auto angle = [](qreal ux, qreal uy, qreal vx, qreal vy) {
        return std::atan2(ux * vy - uy * vx, ux * vx + uy * vy);
    };
    const qreal ux = (x1 - cx1) / rx;
    const qreal uy = (y1 - cy1) / ry;
    const qreal start = angle(1, 0, ux, uy);
    qreal turn = angle(ux, uy, (-x1 - cx1) / rx, (-y1 - cy1) / ry);
    // atan2 gives the shorter way round, while the sweep flag fixes the direction, so a turn of
    // the wrong sign goes the other way: 90° with sweep off becomes -270°.
    if (!sweep && turn > 0)
        turn -= 2 * M_PI;
    else if (sweep && turn < 0)
        turn += 2 * M_PI;
    // A point at angle t of the unit circle, carried onto the ellipse.
    const auto onEllipse = [&](qreal x, qreal y) {
        return QPointF(centre.x() + rx * c * x - ry * s * y, centre.y() + rx * s * x + ry * c * y);
    };
    // The small slack keeps a quarter turn that rounding pushed just over π/2 from costing an
    // extra curve. A half turn gives slightly under 2, hence two segments.
    const int segments = int(std::ceil(std::abs(turn) / (M_PI / 2 + 0.001)));
    const qreal step = turn / segments;
    // Length of the control handles on the unit circle, about 0.552 for a quarter turn. A negative
    // step makes it negative too, which points the handles the right way for a reverse turn.
    const qreal k = 4.0 / 3.0 * std::tan(step / 4);
    for (int i = 0; i < segments; ++i) {
        const qreal a = start + i * step;
        const qreal b = a + step;
        // Ending on the exact point given stops rounding from shifting the start of the next
        // command.
        const QPointF end = i + 1 == segments ? to : onEllipse(std::cos(b), std::sin(b));
        path.cubicTo(onEllipse(std::cos(a) - k * std::sin(a), std::sin(a) + k * std::cos(a)),
                     onEllipse(std::cos(b) + k * std::sin(b), std::sin(b) - k * std::cos(b)), end);
    }
}

}  // namespace

// Walks the text with one index that the lambdas share. Each round takes a command letter if there
// is one, else repeats the last command, and then reads its numbers: "M3 6 21 6" gives the same
// path as "M3 6 L21 6". A failure at any point discards what was built so far.
QPainterPath LineIconPainter::parseSvgPath(QStringView text)
{
    QPainterPath path;
    qsizetype at = 0;
    const auto skipSpace = [&] {
        while (at < text.size() && (text[at].isSpace() || text[at] == u','))
            ++at;
    };
    // The next number, or nothing when the text holds none there.
    const auto number = [&]() -> std::optional<qreal> {
        skipSpace();
        const qsizetype begin = at;
        // A sign ends the number before it, so "10-5" reads as 10 and -5. Otherwise numbers need a
        // space or comma between them, arc flags included.
        if (at < text.size() && (text[at] == u'-' || text[at] == u'+'))
            ++at;
        while (at < text.size() && (text[at].isDigit() || text[at] == u'.'))
            ++at;
        if (at < text.size() && (text[at] == u'e' || text[at] == u'E')) {
            ++at;
            if (at < text.size() && (text[at] == u'-' || text[at] == u'+'))
                ++at;
            while (at < text.size() && text[at].isDigit())
                ++at;
        }
        bool ok = false;
        const qreal value = text.mid(begin, at - begin).toDouble(&ok);
        if (!ok) {
            at = begin;
            return std::nullopt;
        }
        return value;
    };
    const auto numbers = [&](int count) -> std::optional<std::array<qreal, 7>> {
        std::array<qreal, 7> values{};
        for (int i = 0; i < count; ++i) {
            const auto value = number();
            if (!value)
                return std::nullopt;
            values[size_t(i)] = *value;
        }
        return values;
    };
    QChar command;
    QPointF start;  // of the current subpath
    for (skipSpace(); at < text.size(); skipSpace()) {
        // Z reads no numbers, so repeating it on a number would never move `at` forward and the
        // loop would not end. The null command covers a text that starts with a number.
        if (text[at].isLetter())
            command = text[at++];
        else if (command.isNull() || command == u'Z')
            return {};  // numbers without a command to take them
        const QPointF here = path.currentPosition();
        switch (command.unicode()) {
        case 'M':
            if (const auto v = numbers(2)) {
                path.moveTo(v->at(0), v->at(1));
                start = path.currentPosition();
                command = u'L';  // further pairs after a move are lines
                continue;
            }
            return {};
        case 'L':
            if (const auto v = numbers(2)) {
                path.lineTo(v->at(0), v->at(1));
                continue;
            }
            return {};
        case 'H':
            if (const auto v = numbers(1)) {
                path.lineTo(v->at(0), here.y());
                continue;
            }
            return {};
        case 'V':
            if (const auto v = numbers(1)) {
                path.lineTo(here.x(), v->at(0));
                continue;
            }
            return {};
        case 'C':
            if (const auto v = numbers(6)) {
                path.cubicTo(v->at(0), v->at(1), v->at(2), v->at(3), v->at(4), v->at(5));
                continue;
            }
            return {};
        case 'A':
            if (const auto v = numbers(7)) {
                arcTo(path, here, v->at(0), v->at(1), v->at(2), v->at(3) != 0, v->at(4) != 0, {v->at(5), v->at(6)});
                continue;
            }
            return {};
        case 'Z':
            path.closeSubpath();
            path.moveTo(start);  // what follows starts where the closed subpath did
            continue;
        default:
            return {};
        }
    }
    return path;
}

QPainterPath LineIconPainter::path(const QString& name)
{
    // The first call fills the table, and the language guards that against concurrent callers.
    // Later calls are a hash lookup, which yields an empty path for an unknown name.
    static const QHash<QString, QPainterPath> parsed = [] {
        QHash<QString, QPainterPath> paths;
        for (const IconPath& icon : iconPaths)
            paths.insert(QString::fromLatin1(icon.name), parseSvgPath(QString::fromLatin1(icon.path)));
        return paths;
    }();
    return parsed.value(name);
}

QStringList LineIconPainter::names()
{
    QStringList found;
    for (const IconPath& icon : iconPaths)
        found.append(QString::fromLatin1(icon.name));
    return found;
}

void LineIconPainter::paint(QPainter& painter, QSizeF size) const
{
    const QPainterPath icon = path(_name);
    if (icon.isEmpty() || size.isEmpty())
        return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The axes scale separately, so an area that is not square stretches the icon. The pen scales
    // along: at 48 × 48 the stroke is 3.4 wide.
    painter.scale(size.width() / grid, size.height() / grid);
    painter.setPen(QPen(_colour, strokeWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(icon);
    painter.restore();
}

}  // namespace vant
