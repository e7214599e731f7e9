#pragma once

#include "widgets/painters.h"

#include <QPointF>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

class QVariantAnimation;

namespace vant {

// Back layer of the backdrop: a radial gradient centred at the horizontal middle and 37.5 %
// of the height, reaching its rim colour at 1.3 × the shorter side.
class BackdropGradient : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
public:
    explicit BackdropGradient(QQuickItem* parent = nullptr);
    void paint(QPainter* painter) override;
};

// The aurora at the item's size, in a texture of its own: repainting the items above it
// (rings, content) leaves it alone. It repaints only when its intensity or size changes.
class AuroraLayer : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(qreal intensity READ intensity WRITE setIntensity NOTIFY intensityChanged)
public:
    explicit AuroraLayer(QQuickItem* parent = nullptr);
    qreal intensity() const { return _intensity; }
    void setIntensity(qreal intensity);
    void paint(QPainter* painter) override;
    // How often this layer has painted itself (for checks of the repaint rules).
    int paintCount() const { return _paintCount; }

signals:
    void intensityChanged();

private:
    qreal _intensity = 1.0;
    int _paintCount = 0;
};

// Two expanding rings driven by an 8 s repeating clock that the item owns from the moment
// it enters a window until it is destroyed. The clock pauses while the window or the item
// is hidden or minimised, so nothing wakes up behind a hidden window.
class VantExpandRings : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QPointF centre READ centre WRITE setCentre NOTIFY centreChanged)
    Q_PROPERTY(qreal progress READ progress NOTIFY progressChanged)
    Q_PROPERTY(bool running READ running NOTIFY runningChanged)
public:
    explicit VantExpandRings(QQuickItem* parent = nullptr);

    static constexpr int periodMs = 8000;

    QPointF centre() const { return _centre; }
    void setCentre(QPointF centre);
    qreal progress() const { return _progress; }
    bool running() const;
    void paint(QPainter* painter) override;
    // The clock itself, so that a check can move it to a given time.
    QVariantAnimation* clock() const { return _ctrl; }
    int paintCount() const { return _paintCount; }

signals:
    void centreChanged();
    void progressChanged();
    void runningChanged();

protected:
    void itemChange(ItemChange change, const ItemChangeData& value) override;

private:
    void _setProgress(qreal progress);
    void _updateClock();

    QVariantAnimation* _ctrl;
    QPointF _centre{0.5, 0.38};
    qreal _progress = 0;
    int _paintCount = 0;
    QMetaObject::Connection _windowVisible;
    QMetaObject::Connection _windowVisibility;
};

// The fixed grain over the whole item.
class VantNoiseOverlay : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
public:
    explicit VantNoiseOverlay(QQuickItem* parent = nullptr);
    void paint(QPainter* painter) override;
};

// The hexagon mark over the item's area (the width sets the scale).
class HexMarkLayer : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
public:
    explicit HexMarkLayer(QQuickItem* parent = nullptr);
    void paint(QPainter* painter) override;
};

// The word "VANT" in the display family, weight 800, filled with a mint-to-cyan gradient
// from the top-left to the bottom-right corner of the word's bounds.
class LogoWordmark : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(qreal letterSize READ letterSize WRITE setLetterSize NOTIFY styleChanged)
    Q_PROPERTY(qreal letterSpacing READ letterSpacing WRITE setLetterSpacing NOTIFY styleChanged)
public:
    explicit LogoWordmark(QQuickItem* parent = nullptr);
    qreal letterSize() const { return _letterSize; }
    void setLetterSize(qreal size);
    qreal letterSpacing() const { return _letterSpacing; }
    void setLetterSpacing(qreal spacing);
    void paint(QPainter* painter) override;

    static constexpr const char* word = "VANT";

signals:
    void styleChanged();

private:
    void _updateImplicitSize();
    qreal _letterSize = 36;
    qreal _letterSpacing = 8;
};

}  // namespace vant
