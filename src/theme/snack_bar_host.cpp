/*
 * Ties message queues to windows: a queue is a direct child of its window, looked up there and
 * created when missing. Making a host installs the resolver through which AppSnackBar gets from a
 * calling item to that queue.
 */
#include "theme/snack_bar_host.h"

#include <QQuickItem>
#include <QQuickWindow>

namespace vant {

SnackBarHost::SnackBarHost(QObject* parent) : QObject(parent)
{
    install();
}

void SnackBarHost::text(QQuickItem* screen, const QString& message)
{
    AppSnackBar::text(screen, message);
}

SnackBarQueue* SnackBarHost::queueFor(QQuickItem* item)
{
    return item ? queueForWindow(item->window()) : nullptr;
}

SnackBarQueue* SnackBarHost::queueForWindow(QQuickWindow* window)
{
    if (!window)
        return nullptr;
    if (auto* queue = window->findChild<SnackBarQueue*>(QString(), Qt::FindDirectChildrenOnly))
        return queue;
    // Passing the window as parent lets the next lookup find this queue.
    return new SnackBarQueue(timerDelay(), window);
}

void SnackBarHost::install()
{
    AppSnackBar::setQueueResolver([](QObject* context) -> SnackBarQueue* {
        // A screen that has left the window's tree (or was destroyed) is not mounted.
        auto* item = qobject_cast<QQuickItem*>(context);
        if (!item || !item->window())
            return nullptr;
        return queueForWindow(item->window());
    });
}

}  // namespace vant
