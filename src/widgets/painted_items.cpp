#include "widgets/painted_items.h"

#include "theme/app_theme.h"

#include <QFontMetricsF>
#include <QCoreApplication>
#include <QMutex>
#include <QWaitCondition>
#include <QPointer>
#include <QThreadPool>
#include <QSGRenderNode>
#include <QSGRendererInterface>
#include <QTimer>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QQuickWindow>
#include <QRadialGradient>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>
#include <deque>
#include <tuple>
#include <vector>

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

// ---- BackdropLayer

namespace {

void paintBackdropGradient(QPainter& painter, QSizeF size)
{
    const QPointF centre(size.width() / 2, size.height() * 0.375);
    const qreal rim = 1.3 * std::min(size.width(), size.height());
    if (rim <= 0)
        return;
    QRadialGradient gradient(centre, rim);
    gradient.setColorAt(0, QColor::fromRgba(0xFF0C1218));
    gradient.setColorAt(0.5, QColor::fromRgba(palette::background));
    gradient.setColorAt(1, QColor::fromRgba(0xFF030508));
    gradient.setSpread(QGradient::PadSpread);
    painter.fillRect(QRectF(QPointF(0, 0), size), gradient);
}

}  // namespace

QImage BackdropLayer::render(QSize size, qreal devicePixelRatio, qreal intensity)
{
    if (size.isEmpty())
        return {};
    QImage image((QSizeF(size) * devicePixelRatio).toSize(), QImage::Format_RGB32);
    image.setDevicePixelRatio(devicePixelRatio);
    image.fill(QColor::fromRgba(palette::background));
    QPainter painter(&image);
    paintBackdropGradient(painter, size);
    AuroraPainter(intensity).paint(painter, size);
    NoisePainter().paint(painter, size);
    return image;
}

BackdropLayer::BackdropLayer(QQuickItem* parent) : PictureItem(parent, true) {}

namespace {

// The painted backs, one per size, ratio and intensity, while a layer shows them or within
// their grace (see BackdropLayer). Layers on the GUI thread and the painting worker share it.
struct Backs {
    QMutex lock;
    std::deque<std::tuple<QSize, qreal, qreal, QImage>> kept;
    // The backs being painted now, and the signal that one of them is done: a thread that needs
    // a back already being painted waits for it instead of painting it again.
    std::vector<std::tuple<QSize, qreal, qreal>> painting;
    QWaitCondition paintingEnded;
};

Backs& backs()
{
    static Backs all;
    return all;
}

// The kept back of that size, ratio and intensity, or a null picture. Under the lock.
QImage keptBack(const Backs& all, QSize size, qreal devicePixelRatio, qreal intensity)
{
    for (const auto& [s, dpr, i, image] : all.kept) {
        if (s == size && dpr == devicePixelRatio && i == intensity)
            return image;
    }
    return {};
}

QImage paintedBack(QSize size, qreal devicePixelRatio, qreal intensity)
{
    Backs& all = backs();
    const auto key = std::make_tuple(size, devicePixelRatio, intensity);
    {
        QMutexLocker locked(&all.lock);
        while (std::find(all.painting.begin(), all.painting.end(), key) != all.painting.end())
            all.paintingEnded.wait(&all.lock);
        if (QImage kept = keptBack(all, size, devicePixelRatio, intensity); !kept.isNull())
            return kept;
        all.painting.push_back(key);
    }
    // Painted outside the lock: the worker may paint one while a layer takes another.
    QImage image = BackdropLayer::render(size, devicePixelRatio, intensity);
    const QMutexLocker locked(&all.lock);
    all.painting.erase(std::find(all.painting.begin(), all.painting.end(), key));
    all.kept.emplace_front(size, devicePixelRatio, intensity, image);
    all.paintingEnded.wakeAll();
    return image;
}

// A picture was let go (its layer went or shows another): the unused ones go once the grace
// has passed since the last such moment. On the GUI thread.
void scheduleBackTrim()
{
    static QPointer<QTimer> timer;
    if (!timer) {
        QCoreApplication* app = QCoreApplication::instance();
        if (!app)
            return;
        timer = new QTimer(app);
        timer->setSingleShot(true);
        timer->setInterval(BackdropLayer::keepUnusedMs);
        QObject::connect(timer, &QTimer::timeout, timer, [] { BackdropLayer::dropUnusedPictures(); });
    }
    timer->start();
}

}  // namespace

namespace {

// A picture whose pixels are device pixels (its device pixel ratio the window's), drawn over
// `rect` with the software scene graph's painter. Where the painter maps the rectangle onto
// the picture's pixels 1:1 it blends them at their device position unscaled: the raster
// engine's cheapest way, where a scaled picture (at 1.5× above all) is sampled pixel by pixel.
class PictureNode final : public QSGRenderNode {
public:
    PictureNode(QQuickWindow* window, bool opaque) : _window(window), _opaque(opaque) {}

    void set(const QImage& picture, QRectF rect)
    {
        if (picture.cacheKey() == _picture.cacheKey() && rect == _rect)
            return;
        _picture = picture;
        _rect = rect;
        markDirty(QSGNode::DirtyMaterial);
    }

    StateFlags changedStates() const override { return {}; }
    RenderingFlags flags() const override
    {
        return _opaque ? RenderingFlags(BoundedRectRendering | OpaqueRendering) : RenderingFlags(BoundedRectRendering);
    }
    QRectF rect() const override { return _rect; }

    void render(const RenderState* state) override
    {
        auto* painter = static_cast<QPainter*>(
            _window->rendererInterface()->getResource(_window, QSGRendererInterface::PainterResource));
        if (!painter || _picture.isNull())
            return;
        // The clip is in window coordinates: set before the transform.
        if (const QRegion* clip = state->clipRegion(); clip && !clip->isEmpty())
            painter->setClipRegion(*clip, Qt::IntersectClip);
        painter->setTransform(matrix()->toTransform());
        painter->setOpacity(inheritedOpacity());
        drawDevicePicture(*painter, _rect, _picture);
    }

private:
    QQuickWindow* _window;
    bool _opaque;
    QImage _picture;
    QRectF _rect;
};

}  // namespace

void drawDevicePicture(QPainter& painter, QRectF rect, const QImage& picture)
{
    const QTransform toDevice = painter.combinedTransform();
    const qreal scale = picture.devicePixelRatio();
    const bool oneToOne = toDevice.type() <= QTransform::TxScale && qFuzzyCompare(toDevice.m11(), scale)
                          && qFuzzyCompare(toDevice.m22(), scale)
                          && picture.size() == (rect.size() * scale).toSize();
    if (!oneToOne) {
        painter.drawImage(rect, picture);
        return;
    }
    const QPointF at = toDevice.map(rect.topLeft());
    // The world transform that makes the painter's whole transform the identity, and the same
    // pixels seen as a picture of ratio 1 (no copy).
    painter.setWorldTransform(toDevice.inverted() * painter.worldTransform());
    const QImage pixels(picture.constBits(), picture.width(), picture.height(), picture.bytesPerLine(),
                        picture.format());
    painter.drawImage(QPoint(qRound(at.x()), qRound(at.y())), pixels);
}

QImage BackdropLayer::buildPicture(QSizeF size, qreal devicePixelRatio)
{
    // Any picture still being painted for an older input is not shown.
    ++_generation;
    if (!picture().isNull())
        scheduleBackTrim();
    return paintedBack(size.toSize(), devicePixelRatio, _intensity);
}

BackdropLayer::~BackdropLayer()
{
    // Its picture stays for the grace: the next screen may show the same back.
    if (!picture().isNull())
        scheduleBackTrim();
}

void BackdropLayer::setIntensity(qreal intensity)
{
    if (qFuzzyCompare(intensity, _intensity))
        return;
    _intensity = intensity;
    if (picture().isNull())
        markStale();
    else
        _paintInBackground();
    emit intensityChanged();
}

void BackdropLayer::_paintInBackground()
{
    const QQuickWindow* shownIn = window();
    // Behind a hidden window nothing paints: the picture is built when the window shows.
    if (!shownIn || !shownIn->isVisible()) {
        markStale();
        return;
    }
    const int generation = ++_generation;
    const QSize size = this->size().toSize();
    const qreal devicePixelRatio = shownIn->effectiveDevicePixelRatio();
    const qreal intensity = _intensity;
    // Only the GUI thread touches the layer: the worker hands the picture back to it through
    // the application object, and the layer may be gone by then.
    QPointer<BackdropLayer> layer(this);
    QThreadPool::globalInstance()->start([layer, size, devicePixelRatio, intensity, generation] {
        QImage painted = paintedBack(size, devicePixelRatio, intensity);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [layer, painted = std::move(painted), size, devicePixelRatio, generation] {
                const QQuickWindow* window = layer ? layer->window() : nullptr;
                // Not a picture asked for before a later one, nor of another size or ratio.
                if (!window || layer->_generation != generation || layer->size().toSize() != size
                    || window->effectiveDevicePixelRatio() != devicePixelRatio)
                    return;
                scheduleBackTrim();
                layer->takePicture(painted);
            },
            Qt::QueuedConnection);
    });
}

void BackdropLayer::paintAhead(QSize size, qreal devicePixelRatio, qreal intensity)
{
    if (size.isEmpty())
        return;
    QThreadPool::globalInstance()->start([size, devicePixelRatio, intensity] {
        paintedBack(size, devicePixelRatio, intensity);
    });
    // Kept like a picture let go: if no layer takes it within the grace, it goes.
    scheduleBackTrim();
}

int BackdropLayer::keptPictures()
{
    const QMutexLocker locked(&backs().lock);
    return int(backs().kept.size());
}

void BackdropLayer::dropUnusedPictures()
{
    Backs& all = backs();
    std::vector<QImage> unused;  // freed outside the lock
    {
        const QMutexLocker locked(&all.lock);
        for (auto it = all.kept.begin(); it != all.kept.end();) {
            // Detached: the cache holds the only reference, no layer or node shows it.
            if (std::get<3>(*it).isDetached()) {
                unused.push_back(std::move(std::get<3>(*it)));
                it = all.kept.erase(it);
            } else {
                ++it;
            }
        }
    }
}

PictureItem::PictureItem(QQuickItem* parent, bool opaque) : QQuickItem(parent), _opaque(opaque)
{
    makeDecorative(this);
    setFlag(ItemHasContents);
}

void PictureItem::paint(QPainter*) {}

QImage PictureItem::buildPicture(QSizeF size, qreal devicePixelRatio)
{
    QImage picture((size * devicePixelRatio).toSize(), QImage::Format_ARGB32_Premultiplied);
    picture.setDevicePixelRatio(devicePixelRatio);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    paint(&painter);
    return picture;
}

void PictureItem::takePicture(const QImage& picture)
{
    _picture = picture;
    _stale = false;
    ++_buildCount;
    update();
}

void PictureItem::markStale()
{
    _stale = true;
    update();
}

void PictureItem::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry)
{
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    if (newGeometry.size() != oldGeometry.size())
        markStale();
}

void PictureItem::itemChange(ItemChange change, const ItemChangeData& value)
{
    QQuickItem::itemChange(change, value);
    if (change == ItemDevicePixelRatioHasChanged)
        markStale();
}

QSGNode* PictureItem::updatePaintNode(QSGNode* old, UpdatePaintNodeData*)
{
    const qreal dpr = window()->effectiveDevicePixelRatio();
    if ((size() * dpr).toSize().isEmpty()) {
        delete old;
        return nullptr;
    }
    auto* node = static_cast<PictureNode*>(old);
    if (!node) {
        node = new PictureNode(window(), _opaque);
        _stale = true;
    }
    if (_stale) {
        _stale = false;
        ++_buildCount;
        _picture = buildPicture(size(), dpr);
    }
    node->set(_picture, boundingRect());
    return node;
}

// ---- VantExpandRings

VantExpandRings::VantExpandRings(QQuickItem* parent)
    : QQuickItem(parent), _ctrl(new QVariantAnimation(this)), _ticker(new QTimer(this))
{
    makeDecorative(this);
    setFlag(ItemHasContents);
    // The time → progress mapping of an 8 s cycle that repeats. It is not started as an
    // animation: a running animation would make the window's frame loop render at the
    // display's rate, while the rings need a frame only when they have moved a pixel.
    _ctrl->setStartValue(0.0);
    _ctrl->setEndValue(1.0);
    _ctrl->setDuration(periodMs);
    _ctrl->setLoopCount(-1);
    connect(_ctrl, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { _setProgress(value.toReal()); });
    _ticker->setTimerType(Qt::PreciseTimer);
    _ticker->setInterval(periodMs / steps);
    connect(_ticker, &QTimer::timeout, this, &VantExpandRings::_tick);
    connect(this, &QQuickItem::visibleChanged, this, &VantExpandRings::_updateClock);
}

void VantExpandRings::_tick()
{
    const qint64 now = (_resumedAt + _sinceResume.elapsed()) % periodMs;
    _ctrl->setCurrentTime(int(now));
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
    return _ticker->isActive();
}

void VantExpandRings::_setProgress(qreal progress)
{
    // At the end of each cycle the clock reports 1.0 once; the cycle starts again at 0.
    if (progress >= 1.0)
        progress = 0.0;
    if (progress == _progress)
        return;
    _progress = progress;
    emit progressChanged();
    const int step = int(std::lround(progress * steps)) % steps;
    if (step != _step) {
        _step = step;
        update();
    }
}

void VantExpandRings::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry)
{
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    if (newGeometry.size() != oldGeometry.size())
        update();
}

VantExpandRings::Ring VantExpandRings::ring(qreal progress, int index)
{
    qreal p = std::fmod(progress + 0.5 * index, 1.0);
    if (p < 0)
        p += 1;
    return {RingsPainter::minRadius + RingsPainter::growth * p, RingsPainter::peakOpacity * (1 - p)};
}

QRectF VantExpandRings::ringBounds(QPointF centrePoint, qreal radius)
{
    const qreal reach = radius + 2;
    return {centrePoint.x() - reach, centrePoint.y() - reach, 2 * reach, 2 * reach};
}

namespace {

// A ring's band in device pixels: `width` wide around the circle of `radius` about `centre`,
// each pixel covered by as much of the band as lies within half a pixel of its centre (the
// antialiasing of a stroke). It is blended in pieces of a few rows (or columns, where the
// circle runs flat) as small pictures: the raster engine blends a picture line by line, where
// it rasterises a wide stroke as a polygon over all the rows of the circle and hands the rows
// to its thread pool in batches. The painter's transform must map to device pixels 1:1.
void paintBand(QPainter& painter, QPointF centre, qreal radius, qreal width, const QColor& colour)
{
    constexpr int pieceLines = 32;
    const qreal half = width / 2;
    // The pixel centres any of the band reaches.
    const qreal outer = radius + half + 0.5;
    const qreal inner = std::max<qreal>(0, radius - half - 0.5);
    const qreal outer2 = outer * outer;
    const qreal inner2 = inner * inner;
    const qreal alpha = colour.alphaF();
    const qreal red = colour.redF(), green = colour.greenF(), blue = colour.blueF();
    std::vector<quint32> pixels;
    // side 0: the left and right arcs, where the circle runs steep, in pieces of rows; side 1:
    // the top and bottom arcs in pieces of columns. A pixel belongs to the first where its
    // offset across the pieces is at least its offset along them, to the second otherwise, so
    // that no pixel is blended twice.
    for (int side = 0; side < 2; ++side) {
        const qreal along = side ? centre.x() : centre.y();
        const qreal across = side ? centre.y() : centre.x();
        const qreal reach = outer / std::sqrt(2.0) + 1;
        const int first = int(std::floor(along - reach));
        const int last = int(std::ceil(along + reach));
        for (int a0 = first; a0 <= last; a0 += pieceLines) {
            const int a1 = std::min(a0 + pieceLines - 1, last);
            // How far from the centre, across, this piece's pixels of the band lie.
            qreal near = outer;
            qreal far = 0;
            for (int a = a0; a <= a1; ++a) {
                const qreal d = a + 0.5 - along;
                if (std::abs(d) >= outer)
                    continue;
                far = std::max(far, std::sqrt(outer * outer - d * d));
                const qreal innerReach = std::abs(d) < inner ? std::sqrt(inner * inner - d * d) : 0;
                near = std::min(near, std::max(std::abs(d), innerReach));
            }
            if (far < near)
                continue;
            for (const int sign : {-1, 1}) {
                const qreal from = sign < 0 ? across - far : across + near;
                const qreal to = sign < 0 ? across - near : across + far;
                const int c0 = int(std::floor(from - 0.5));
                const int c1 = int(std::ceil(to - 0.5));
                const int lines = a1 - a0 + 1;
                const int columns = c1 - c0 + 1;
                const int w = side ? lines : columns;
                const int h = side ? columns : lines;
                pixels.assign(size_t(w) * size_t(h), 0);
                bool inked = false;
                const int left = side ? a0 : c0;
                const int top = side ? c0 : a0;
                for (int y = 0; y < h; ++y) {
                    const qreal dy = top + y + 0.5 - centre.y();
                    for (int x = 0; x < w; ++x) {
                        const qreal dx = left + x + 0.5 - centre.x();
                        // Beyond the band's reach (most of a piece where the circle runs
                        // diagonally), or the other side's pixel.
                        const qreal d2 = dx * dx + dy * dy;
                        if (d2 >= outer2 || d2 <= inner2)
                            continue;
                        const bool mine = side ? std::abs(dy) > std::abs(dx) : std::abs(dx) >= std::abs(dy);
                        if (!mine)
                            continue;
                        const qreal a = alpha * std::clamp<qreal>(half + 0.5 - std::abs(std::sqrt(d2) - radius), 0, 1);
                        if (a <= 0)
                            continue;
                        pixels[size_t(y) * size_t(w) + size_t(x)] =
                            qRgba(int(std::lround(red * a * 255)), int(std::lround(green * a * 255)),
                                  int(std::lround(blue * a * 255)), int(std::lround(a * 255)));
                        inked = true;
                    }
                }
                if (inked) {
                    const QImage piece(reinterpret_cast<const uchar*>(pixels.data()), w, h, w * 4,
                                       QImage::Format_ARGB32_Premultiplied);
                    painter.drawImage(QPoint(left, top), piece);
                }
            }
        }
    }
}

}  // namespace

void VantExpandRings::paintRing(QPainter& painter, QPointF centre, qreal radius, const QColor& colour)
{
    const QTransform toDevice = painter.combinedTransform();
    const qreal scale = toDevice.m11();
    const bool scaledEvenly = toDevice.type() == QTransform::TxScale && scale > 1 && qFuzzyCompare(scale, toDevice.m22());
    if (!scaledEvenly) {
        // One device pixel per pixel: the painter's thin-line stroker draws it at little cost.
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(colour, 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(centre, radius, radius);
        return;
    }
    // At 1.5× or 2× the 1 px stroke is 1.5 or 2 device pixels wide: drawn as its band, in
    // device pixels (the clip set before stays where it is).
    const QPointF deviceCentre = toDevice.map(centre);
    // The world transform that makes the painter's whole transform the identity.
    painter.setWorldTransform(toDevice.inverted() * painter.worldTransform());
    paintBand(painter, deviceCentre, radius * scale, scale, colour);
}

namespace {

// One ring, painted with the software scene graph's painter within its own bounds.
class RingNode final : public QSGRenderNode {
public:
    explicit RingNode(QQuickWindow* window) : _window(window) {}

    void set(QPointF centre, qreal radius, QColor colour)
    {
        if (centre == _centre && radius == _radius && colour == _colour)
            return;
        _centre = centre;
        _radius = radius;
        _colour = colour;
        _bounds = VantExpandRings::ringBounds(centre, radius);
        markDirty(QSGNode::DirtyMaterial);
    }

    StateFlags changedStates() const override { return {}; }
    RenderingFlags flags() const override { return BoundedRectRendering; }
    QRectF rect() const override { return _bounds; }

    void render(const RenderState* state) override
    {
        auto* painter = static_cast<QPainter*>(
            _window->rendererInterface()->getResource(_window, QSGRendererInterface::PainterResource));
        if (!painter || _colour.alpha() == 0)
            return;
        // The clip (a scrolled area's) is in window coordinates: set before the transform.
        if (const QRegion* clip = state->clipRegion(); clip && !clip->isEmpty())
            painter->setClipRegion(*clip, Qt::IntersectClip);
        painter->setTransform(matrix()->toTransform());
        painter->setOpacity(inheritedOpacity());
        VantExpandRings::paintRing(*painter, _centre, _radius, _colour);
    }

private:
    QQuickWindow* _window;
    QPointF _centre;
    qreal _radius = 0;
    QColor _colour;
    QRectF _bounds;
};

}  // namespace

QSGNode* VantExpandRings::updatePaintNode(QSGNode* old, UpdatePaintNodeData*)
{
    QSGNode* root = old;
    if (!root) {
        root = new QSGNode;
        for (int i = 0; i < 2; ++i)
            root->appendChildNode(new RingNode(window()));
    }
    ++_shapeCount;
    const QPointF centrePoint(_centre.x() * width(), _centre.y() * height());
    QSGNode* child = root->firstChild();
    for (int i = 0; i < 2; ++i) {
        const Ring at = ring(drawnProgress(), i);
        QColor colour = QColor::fromRgba(palette::accent);
        colour.setAlphaF(float(at.opacity));
        static_cast<RingNode*>(child)->set(centrePoint, at.radius, colour);
        child = child->nextSibling();
    }
    return root;
}

void VantExpandRings::itemChange(ItemChange change, const ItemChangeData& value)
{
    QQuickItem::itemChange(change, value);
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
    if (shown == _ticker->isActive())
        return;
    if (shown) {
        // Resumes where it paused (where a check may have moved it, too).
        _resumedAt = _ctrl->currentLoopTime();
        _sinceResume.start();
        _ticker->start();
    } else {
        _ticker->stop();
    }
    emit runningChanged();
}

GlowDiscLayer::GlowDiscLayer(QQuickItem* parent) : PictureItem(parent, false) {}

QRadialGradient GlowDiscLayer::_gradient(QPointF centre) const
{
    // Full strength up to half the blur inside the disc's edge, half of it on the edge,
    // nothing at the blur's outer end.
    const qreal outer = std::max<qreal>(_radius + _blur, 1e-6);
    const auto at = [this](qreal alpha) {
        QColor c = _color;
        c.setAlphaF(float(std::clamp<qreal>(alpha, 0, 1)));
        return c;
    };
    QRadialGradient gradient(centre, outer);
    gradient.setColorAt(0, at(_strength));
    gradient.setColorAt(std::max<qreal>(0, (_radius - _blur / 2) / outer), at(_strength));
    gradient.setColorAt(std::clamp<qreal>(_radius / outer, 0, 1), at(_strength / 2));
    gradient.setColorAt(1, at(0));
    return gradient;
}

void GlowDiscLayer::paint(QPainter* painter)
{
    const QPointF centre(width() / 2, height() / 2);
    const qreal outer = _radius + _blur;
    if (outer <= 0)
        return;
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush(_gradient(centre));
    painter->drawEllipse(centre, outer, outer);
}

DiscLayer::DiscLayer(QQuickItem* parent) : PictureItem(parent, false) {}

void DiscLayer::paint(QPainter* painter)
{
    // As the software scene graph paints a round Rectangle: the outline's disc, then the
    // fill's disc inside the outline, each replacing what lies below it.
    const qreal radius = std::floor(std::min(width(), height()) / 2);
    if (radius <= 0)
        return;
    const QRectF square(0, 0, 2 * radius, 2 * radius);
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setCompositionMode(QPainter::CompositionMode_Source);
    painter->setPen(Qt::NoPen);
    if (_borderWidth > 0) {
        painter->setBrush(_borderColor);
        painter->drawRoundedRect(square, radius, radius);
    }
    if (radius > _borderWidth) {
        painter->setBrush(_color);
        const QMarginsF border(_borderWidth, _borderWidth, _borderWidth, _borderWidth);
        painter->drawRoundedRect(square.marginsRemoved(border), radius, radius);
    }
}

HexMarkLayer::HexMarkLayer(QQuickItem* parent) : PictureItem(parent, false) {}

void HexMarkLayer::paint(QPainter* painter)
{
    static const VantHexPainter shared;
    shared.paint(*painter, size());
}

LogoWordmark::LogoWordmark(QQuickItem* parent) : PictureItem(parent, false) {}

void LogoWordmark::componentComplete()
{
    PictureItem::componentComplete();
    // Measured once with the sizes that QML set, not once per property (the type's default
    // size among them, which a screen may never use).
    _updateImplicitSize();
}

void LogoWordmark::setLetterSize(qreal size)
{
    if (qFuzzyCompare(size, _letterSize))
        return;
    _letterSize = size;
    if (isComponentComplete())
        _updateImplicitSize();
    markStale();
    emit styleChanged();
}

void LogoWordmark::setLetterSpacing(qreal spacing)
{
    if (qFuzzyCompare(spacing, _letterSpacing))
        return;
    _letterSpacing = spacing;
    if (isComponentComplete())
        _updateImplicitSize();
    markStale();
    emit styleChanged();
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

LineIconLayer::LineIconLayer(QQuickItem* parent) : QQuickPaintedItem(parent)
{
    makeDecorative(this);
}

void LineIconLayer::paint(QPainter* painter)
{
    LineIconPainter(_name, _color).paint(*painter, size());
}

}  // namespace vant
