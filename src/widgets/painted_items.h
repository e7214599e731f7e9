#pragma once

#include "widgets/painters.h"

#include <QElapsedTimer>
#include <QImage>
#include <QPointF>
#include <QRadialGradient>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

class QPainter;
class QTimer;
class QVariantAnimation;

namespace vant {

// An item that shows one picture of its own, painted at the window's device pixel ratio and
// blended 1:1 (drawDevicePicture). The picture is built again only when it is stale: when the
// item's size or the window's ratio changes or a subclass marks it (a new input). Subclasses
// name it qualified (vant::PictureItem): the QML type registrar finds the base by that name.
class PictureItem : public QQuickItem {
    Q_OBJECT
    QML_ANONYMOUS
public:
    // How often the picture has been built (for checks of the rebuild rules).
    int buildCount() const { return _buildCount; }
    // The picture shown (null before the first frame of the item).
    const QImage& picture() const { return _picture; }
    // Paints the item's look over its area (in the painter's coordinates): what the picture
    // shows unless a subclass builds it otherwise.
    virtual void paint(QPainter* painter);

protected:
    PictureItem(QQuickItem* parent, bool opaque);
    // The picture of an area of `size` at `devicePixelRatio` (its ratio set): by default a
    // clear picture that paint() paints.
    virtual QImage buildPicture(QSizeF size, qreal devicePixelRatio);
    void markStale();
    // Shows `picture`, built elsewhere for the item's present size and ratio, in place of the
    // one shown.
    void takePicture(const QImage& picture);
    // Sets an input of the picture and marks the picture stale when the value is new; answers
    // whether it was.
    template <typename T>
    bool setInput(T& field, const T& value)
    {
        if (field == value)
            return false;
        field = value;
        markStale();
        return true;
    }

    QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData*) override;
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
    // A window moved to a screen of another pixel density needs its picture at that density.
    void itemChange(ItemChange change, const ItemChangeData& value) override;

private:
    bool _opaque;
    bool _stale = true;
    int _buildCount = 0;
    QImage _picture;
};

// The still back of every screen in one opaque layer: the radial gradient (centred at the
// horizontal middle and 37.5 % of the height, reaching its rim colour at 1.3 × the shorter
// side), the aurora at `intensity` and the grain: one opaque image painted by the
// painters, from which the software scene graph (the client's, see chooseSceneGraph) copies
// again only the areas that change above it. It is painted once per size and intensity (the
// pictures are shared: a back that a layer shows is painted once however many layers show
// it). A picture no layer shows any more stays for a grace of `keepUnusedMs` (a route change
// builds the next screen over the same back right after the last one went), then goes. A new
// intensity on a layer that shows a picture is painted off the UI thread: the layer shows its
// old picture until the new one is ready, so a state change never waits for the back.
class BackdropLayer : public vant::PictureItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(qreal intensity READ intensity WRITE setIntensity NOTIFY intensityChanged)
public:
    explicit BackdropLayer(QQuickItem* parent = nullptr);
    ~BackdropLayer() override;

    static constexpr int keepUnusedMs = 2000;
    // Drops at once the painted backs that no layer shows (what the grace's end does).
    static void dropUnusedPictures();
    // How many painted backs are kept (shown or within their grace).
    static int keptPictures();
    // Paints that back on a worker ahead of the layer that will show it (the window's first
    // frame, while the window is still being made): a layer that asks for it meanwhile waits for
    // that paint instead of painting it again. Kept for the grace if no layer takes it. On the
    // GUI thread.
    static void paintAhead(QSize size, qreal devicePixelRatio, qreal intensity);

    qreal intensity() const { return _intensity; }
    void setIntensity(qreal intensity);

    // The picture painted with the painters, `size` logical pixels at `devicePixelRatio`.
    static QImage render(QSize size, qreal devicePixelRatio, qreal intensity);

signals:
    void intensityChanged();

protected:
    QImage buildPicture(QSizeF size, qreal devicePixelRatio) override;

private:
    void _paintInBackground();
    qreal _intensity = 1.0;
    int _generation = 0;  // of the picture asked for last; a late one is not shown
};

// Draws `picture` (its device pixel ratio set) over `rect`: where the painter maps `rect`
// onto the picture's pixels 1:1, unscaled at their device position (the software scene
// graph's cheapest way at any ratio); otherwise scaled as the painter does.
void drawDevicePicture(QPainter& painter, QRectF rect, const QImage& picture);

// Two expanding rings driven by an 8 s repeating clock that the item owns from the moment
// it enters a window until it is destroyed. The clock pauses while the window or the item
// is hidden or minimised, so nothing wakes up behind a hidden window. The clock ticks once
// per pixel of growth (every 50 ms), and no animation keeps the frame loop running in
// between. The software scene graph (the client's, see chooseSceneGraph) repaints only the
// areas that changed, and each ring is one node bounded by its circle, painted as a 1 px
// antialiased stroke: a tick repaints the two squares around the rings and nothing else. (Cutting the rings into short arcs of their own
// bounds repaints fewer pixels but costs more: the many small areas make a clip region of
// many rectangles for every node below them; measured 2 % of a core against 9 % with 48 arcs.
// Even four pieces per ring, the frame around the band with the middle and the corners left
// out (45 % of the square), cost more on the home pane at 1×: 3.3 % of a core against 2.3 %,
// 8.2 % against 4.8 % at 2×, as the backdrop's picture is then blended span by span through a
// clip of several rectangles; copied rectangle by rectangle instead, 2.3 %, 4.5 % and 3.7 %:
// no gain at 1×, where a frame's cost is mostly not its pixels.)
class VantExpandRings : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QPointF centre READ centre WRITE setCentre NOTIFY centreChanged)
    Q_PROPERTY(qreal progress READ progress NOTIFY progressChanged)
    Q_PROPERTY(bool running READ running NOTIFY runningChanged)
public:
    explicit VantExpandRings(QQuickItem* parent = nullptr);

    static constexpr int periodMs = 8000;
    // Drawn positions per cycle: one per pixel of growth.
    static constexpr int steps = int(RingsPainter::growth);

    QPointF centre() const { return _centre; }
    void setCentre(QPointF centre);
    qreal progress() const { return _progress; }
    // The progress the rings are drawn at: the clock's, to the pixel.
    qreal drawnProgress() const { return qreal(_step) / steps; }
    bool running() const;
    // How often the rings have been re-shaped (for checks of the redraw rules).
    int shapeCount() const { return _shapeCount; }

    // Ring `index` (0 or 1) at `progress`: its radius and its opacity.
    struct Ring {
        qreal radius = 0;
        qreal opacity = 0;
    };
    static Ring ring(qreal progress, int index);

    // The area a ring of `radius` around `centrePoint` covers, its 1 px stroke and the
    // antialiasing included: what a step of that ring repaints.
    static QRectF ringBounds(QPointF centrePoint, qreal radius);

    // Paints a ring of `radius` around `centre` (in the painter's coordinates) as a 1 px
    // antialiased stroke in `colour`: the painter's own stroke where a pixel is one device
    // pixel, else the same band in device pixels, blended in small pieces (at 1.5× and 2× the
    // raster engine's wide-stroke path costs about forty times as much).
    static void paintRing(QPainter& painter, QPointF centre, qreal radius, const QColor& colour);

signals:
    void centreChanged();
    void progressChanged();
    void runningChanged();

protected:
    QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData*) override;
    void itemChange(ItemChange change, const ItemChangeData& value) override;
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

private:
    void _setProgress(qreal progress);
    void _updateClock();

    void _tick();

    QVariantAnimation* _ctrl;  // the clock's time → progress (stepped by _ticker, never started)
    QTimer* _ticker;
    QElapsedTimer _sinceResume;
    int _resumedAt = 0;  // the clock's time within its cycle when it last resumed
    QPointF _centre{0.5, 0.38};
    qreal _progress = 0;
    int _step = 0;
    int _shapeCount = 0;
    QMetaObject::Connection _windowVisible;
    QMetaObject::Connection _windowVisibility;
};

// Sets a painted item's input and repaints the item when the value is new; answers whether
// it was.
template <typename T>
bool changeInput(QQuickPaintedItem& item, T& field, const T& value)
{
    if (field == value)
        return false;
    field = value;
    item.update();
    return true;
}

// A soft circular glow, the look of a blurred circular shadow: a disc of `radius` in `color`
// at `strength` whose colour fades out over `blur` around its edge, centred in the item. It
// is painted once into a picture of its own at the window's device pixel ratio (again only
// when an input, the size or the ratio changes) and blended 1:1 (drawDevicePicture), so a
// frame that repaints around it copies the picture and shades nothing.
class GlowDiscLayer : public vant::PictureItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(qreal radius READ radius WRITE setRadius NOTIFY glowChanged)
    Q_PROPERTY(qreal blur READ blur WRITE setBlur NOTIFY glowChanged)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY glowChanged)
    Q_PROPERTY(qreal strength READ strength WRITE setStrength NOTIFY glowChanged)
public:
    explicit GlowDiscLayer(QQuickItem* parent = nullptr);
    qreal radius() const { return _radius; }
    void setRadius(qreal radius) { _set(_radius, radius); }
    qreal blur() const { return _blur; }
    void setBlur(qreal blur) { _set(_blur, blur); }
    QColor color() const { return _color; }
    void setColor(const QColor& color) { _set(_color, color); }
    qreal strength() const { return _strength; }
    void setStrength(qreal strength) { _set(_strength, strength); }
    void paint(QPainter* painter) override;

signals:
    void glowChanged();

private:
    template <typename T>
    void _set(T& field, const T& value)
    {
        if (setInput(field, value))
            emit glowChanged();
    }
    QRadialGradient _gradient(QPointF centre) const;
    qreal _radius = 10;
    qreal _blur = 8;
    QColor _color = Qt::white;
    qreal _strength = 1;
};

// A disc filling the item's square in `color` with a `borderWidth` outline in `borderColor`,
// painted as the scene graph paints a Rectangle whose radius is half its side, as a picture of
// its own blended 1:1 (a Rectangle's disc is a picture drawn scaled at 1.5×).
class DiscLayer : public vant::PictureItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY discChanged)
    Q_PROPERTY(qreal borderWidth READ borderWidth WRITE setBorderWidth NOTIFY discChanged)
    Q_PROPERTY(QColor borderColor READ borderColor WRITE setBorderColor NOTIFY discChanged)
public:
    explicit DiscLayer(QQuickItem* parent = nullptr);
    QColor color() const { return _color; }
    void setColor(const QColor& color) { _set(_color, color); }
    qreal borderWidth() const { return _borderWidth; }
    void setBorderWidth(qreal width) { _set(_borderWidth, width); }
    QColor borderColor() const { return _borderColor; }
    void setBorderColor(const QColor& color) { _set(_borderColor, color); }
    void paint(QPainter* painter) override;

signals:
    void discChanged();

private:
    template <typename T>
    void _set(T& field, const T& value)
    {
        if (setInput(field, value))
            emit discChanged();
    }
    QColor _color = Qt::white;
    qreal _borderWidth = 0;
    QColor _borderColor = Qt::black;
};

// The hexagon mark over the item's area (the width sets the scale), as a picture of its own.
class HexMarkLayer : public vant::PictureItem {
    Q_OBJECT
    QML_ELEMENT
public:
    explicit HexMarkLayer(QQuickItem* parent = nullptr);
    void paint(QPainter* painter) override;
};

// The word "VANT" in the display family, weight 800, filled with a mint-to-cyan gradient
// from the top-left to the bottom-right corner of the word's bounds, as a picture of its own.
class LogoWordmark : public vant::PictureItem {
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

protected:
    void componentComplete() override;

private:
    void _updateImplicitSize();
    qreal _letterSize = 36;
    qreal _letterSpacing = 8;
};

// A small outline icon of the LineIconPainter, painted at the window's device pixel ratio
// into a picture of its own (again only when its name, colour or size changes).
class LineIconLayer : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY iconChanged)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY iconChanged)
public:
    explicit LineIconLayer(QQuickItem* parent = nullptr);
    QString name() const { return _name; }
    void setName(const QString& name)
    {
        if (changeInput(*this, _name, name))
            emit iconChanged();
    }
    QColor color() const { return _color; }
    void setColor(const QColor& color)
    {
        if (changeInput(*this, _color, color))
            emit iconChanged();
    }
    void paint(QPainter* painter) override;

signals:
    void iconChanged();

private:
    QString _name;
    QColor _color = Qt::white;
};

}  // namespace vant
