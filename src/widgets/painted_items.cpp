#include "widgets/painted_items.h"

#include "theme/app_theme.h"

#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QQuickWindow>
#include <QRadialGradient>
#include <QVariantAnimation>

namespace vant {

namespace {
void makeDecorative(QQuickItem* item)
{
    // Decorations never take pointer input: clicks reach what lies beneath them.
    item->setAcceptedMouseButtons(Qt::NoButton);
    item->setAcceptHoverEvents(false);
    item->setAntialiasing(true);
}
}  // namespace

BackdropGradient::BackdropGradient(QQuickItem* parent) : QQuickPaintedItem(parent)
{
    makeDecorative(this);
    setOpaquePainting(true);
}

void BackdropGradient::paint(QPainter* painter)
{
    const QSizeF size = this->size();
    const QPointF centre(size.width() / 2, size.height() * 0.375);
    const qreal rim = 1.3 * std::min(size.width(), size.height());
    if (rim <= 0)
        return;
    QRadialGradient gradient(centre, rim);
    gradient.setColorAt(0, QColor::fromRgba(0xFF0C1218));
    gradient.setColorAt(0.5, QColor::fromRgba(palette::background));
    gradient.setColorAt(1, QColor::fromRgba(0xFF030508));
    gradient.setSpread(QGradient::PadSpread);
    painter->fillRect(QRectF(QPointF(0, 0), size), gradient);
}

AuroraLayer::AuroraLayer(QQuickItem* parent) : QQuickPaintedItem(parent)
{
    makeDecorative(this);
}

void AuroraLayer::setIntensity(qreal intensity)
{
    if (qFuzzyCompare(intensity, _intensity))
        return;
    _intensity = intensity;
    emit intensityChanged();
    update();
}

void AuroraLayer::paint(QPainter* painter)
{
    ++_paintCount;
    AuroraPainter(_intensity).paint(*painter, size());
}

VantExpandRings::VantExpandRings(QQuickItem* parent)
    : QQuickPaintedItem(parent), _ctrl(new QVariantAnimation(this))
{
    makeDecorative(this);
    _ctrl->setStartValue(0.0);
    _ctrl->setEndValue(1.0);
    _ctrl->setDuration(periodMs);
    _ctrl->setLoopCount(-1);
    connect(_ctrl, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { _setProgress(value.toReal()); });
    connect(_ctrl, &QAbstractAnimation::stateChanged, this, &VantExpandRings::runningChanged);
    connect(this, &QQuickItem::visibleChanged, this, &VantExpandRings::_updateClock);
}

void VantExpandRings::setCentre(QPointF centre)
{
    if (centre == _centre)
        return;
    _centre = centre;
    emit centreChanged();
    update();
}

bool VantExpandRings::running() const
{
    return _ctrl->state() == QAbstractAnimation::Running;
}

void VantExpandRings::_setProgress(qreal progress)
{
    // At the end of each cycle the clock reports 1.0 once; the cycle starts again at 0.
    if (progress >= 1.0)
        progress = 0.0;
    const RingsPainter old(_progress, _centre);
    const RingsPainter next(progress, _centre);
    _progress = progress;
    if (next.shouldRepaint(old)) {
        emit progressChanged();
        update();
    }
}

void VantExpandRings::paint(QPainter* painter)
{
    ++_paintCount;
    RingsPainter(_progress, _centre).paint(*painter, size());
}

void VantExpandRings::itemChange(ItemChange change, const ItemChangeData& value)
{
    QQuickPaintedItem::itemChange(change, value);
    if (change != ItemSceneChange)
        return;
    disconnect(_windowVisible);
    disconnect(_windowVisibility);
    if (QQuickWindow* window = value.window) {
        _windowVisible = connect(window, &QWindow::visibleChanged, this, &VantExpandRings::_updateClock);
        _windowVisibility = connect(window, &QWindow::windowStateChanged, this, &VantExpandRings::_updateClock);
    }
    _updateClock();
}

void VantExpandRings::_updateClock()
{
    const QQuickWindow* window = this->window();
    const bool shown = window && window->isVisible() && !(window->windowStates() & Qt::WindowMinimized)
                       && isVisible();
    switch (_ctrl->state()) {
    case QAbstractAnimation::Stopped:
        if (shown)
            _ctrl->start();
        break;
    case QAbstractAnimation::Paused:
        if (shown)
            _ctrl->resume();
        break;
    case QAbstractAnimation::Running:
        if (!shown)
            _ctrl->pause();
        break;
    }
}

VantNoiseOverlay::VantNoiseOverlay(QQuickItem* parent) : QQuickPaintedItem(parent)
{
    makeDecorative(this);
}

void VantNoiseOverlay::paint(QPainter* painter)
{
    NoisePainter().paint(*painter, size());
}

HexMarkLayer::HexMarkLayer(QQuickItem* parent) : QQuickPaintedItem(parent)
{
    makeDecorative(this);
}

void HexMarkLayer::paint(QPainter* painter)
{
    static const VantHexPainter shared;
    shared.paint(*painter, size());
}

LogoWordmark::LogoWordmark(QQuickItem* parent) : QQuickPaintedItem(parent)
{
    makeDecorative(this);
    _updateImplicitSize();
}

void LogoWordmark::setLetterSize(qreal size)
{
    if (qFuzzyCompare(size, _letterSize))
        return;
    _letterSize = size;
    _updateImplicitSize();
    emit styleChanged();
    update();
}

void LogoWordmark::setLetterSpacing(qreal spacing)
{
    if (qFuzzyCompare(spacing, _letterSpacing))
        return;
    _letterSpacing = spacing;
    _updateImplicitSize();
    emit styleChanged();
    update();
}

void LogoWordmark::_updateImplicitSize()
{
    const QFont font = AppTheme::display(_letterSize, {.letterSpacing = _letterSpacing, .weight = 800}).font;
    const QFontMetricsF metrics(font);
    setImplicitSize(std::ceil(metrics.horizontalAdvance(QString::fromLatin1(word))), std::ceil(metrics.height()));
}

void LogoWordmark::paint(QPainter* painter)
{
    const QFont font = AppTheme::display(_letterSize, {.letterSpacing = _letterSpacing, .weight = 800}).font;
    const QFontMetricsF metrics(font);
    const QRectF bounds(QPointF(0, 0), size());
    QLinearGradient gradient(bounds.topLeft(), bounds.bottomRight());
    gradient.setColorAt(0, QColor::fromRgba(palette::accent));
    gradient.setColorAt(1, QColor::fromRgba(palette::secondary));
    // The letters' outlines filled with the gradient: the space between them stays clear.
    QPainterPath letters;
    letters.addText(QPointF(0, metrics.ascent()), font, QString::fromLatin1(word));
    letters.setFillRule(Qt::WindingFill);  // glyph contours may overlap
    painter->setRenderHint(QPainter::Antialiasing);
    painter->fillPath(letters, gradient);
}

}  // namespace vant
