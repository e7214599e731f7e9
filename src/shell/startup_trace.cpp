#include "shell/startup_trace.h"

#include "shell/qml_engine.h"

#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

#include <atomic>
#include <memory>

namespace vant {

void stampPhase(const char* name)
{
    qCDebug(lcTiming, "phase %s", name);
}

void traceWindow(QQuickWindow* window)
{
    if (!lcTiming().isDebugEnabled() || !window)
        return;
    QObject::connect(window, &QWindow::visibleChanged, window,
                     [](bool visible) { qCDebug(lcTiming, "window %s", visible ? "shown" : "hidden"); });
    // Frames are swapped on the render thread: the stamp is taken there, at the swap.
    auto first = std::make_shared<std::atomic_bool>(true);
    QObject::connect(
        window, &QQuickWindow::frameSwapped, window,
        [first] { qCDebug(lcTiming, first->exchange(false) ? "frame first" : "frame"); }, Qt::DirectConnection);
}

void traceConnectButton(QQuickWindow* window)
{
    if (!lcTiming().isDebugEnabled() || !window)
        return;
    // Looked for a few times a second until it is found with a size (a screen builds over a
    // few frames), then never again until asked.
    auto* finder = new QTimer(window);
    finder->setInterval(100);
    auto tries = std::make_shared<int>(0);
    QObject::connect(finder, &QTimer::timeout, window, [window, finder, tries] {
        QQuickItem* button = findNamedItem(window->contentItem(), QStringLiteral("connectButton"));
        if (button && button->width() > 0 && button->isVisible()) {
            const QPointF centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2));
            qCDebug(lcTiming, "connect button at %d %d", qRound(centre.x()), qRound(centre.y()));
        } else if (++*tries < 50) {
            return;
        }
        finder->deleteLater();
    });
    finder->start();
}

}  // namespace vant
