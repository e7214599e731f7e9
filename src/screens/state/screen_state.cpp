/*
 * Gives the screens' logic objects their link to the controller, the window's message bar and the
 * router. The controller's changed() is relayed as this object's own, which refreshes the bindings
 * of derived states. runAction() awaits a controller action and touches the screen afterwards only
 * if it is still shown.
 */
#include "screens/state/screen_state.h"

#include "app/router.h"
#include "providers/app_controller.h"
#include "utils/app_snack_bar.h"
#include "utils/error.h"
#include "utils/lifetime.h"

#include <QQuickItem>

namespace vant {

namespace {
QQuickItem* screenItem(const QObject* object)
{
    // The search starts at the parent and stops at the nearest visual item, so non-visual objects
    // in between are skipped.
    for (QObject* p = object->parent(); p; p = p->parent()) {
        if (auto* item = qobject_cast<QQuickItem*>(p))
            return item;
    }
    return nullptr;
}
}  // namespace

ScreenState::ScreenState(QObject* parent) : QObject(parent) {}

void ScreenState::setController(AppController* controller)
{
    if (_controller == controller)
        return;
    // Without this, a replaced controller would go on triggering changed() here.
    QObject::disconnect(_listener);
    _controller = controller;
    if (controller)
        _listener = connect(controller, &AppController::changed, this, &ScreenState::changed);
    emit controllerChanged();
    emit changed();
}

bool ScreenState::busy() const { return _controller && _controller->busy(); }

bool ScreenState::isShown() const
{
    if (_detached)
        return false;
    if (QQuickItem* item = screenItem(this))
        return item->window() && item->isVisible();
    // With no visual ancestor the object counts as shown until setDetached(true) is called.
    return true;
}

QObject* ScreenState::messageContext() const
{
    if (QQuickItem* item = screenItem(this))
        return item;
    return const_cast<ScreenState*>(this);
}

void ScreenState::showMessage(const QString& message) const
{
    AppSnackBar::text(messageContext(), message);
}

void ScreenState::navigate(const QString& path) const
{
    if (_router)
        _router->go(path);
}

QCoro::Task<void> ScreenState::runAction(QPointer<ScreenState> self,
                                         QCoro::Task<void> (AppController::*action)(),
                                         QString doneMessage, QString donePath)
{
    if (!self || !self->controller())
        co_return;
    std::exception_ptr failure;
    try {
        co_await (self->controller()->*action)();
    } catch (...) {
        // The failure is kept rather than shown here, because the screen may have gone during the
        // await.
        failure = std::current_exception();
    }
    if (!stillShown(self) || isCancellation(failure))
        co_return;
    // Exactly one outcome follows: a success with a message does not navigate, so donePath matters
    // only when doneMessage is empty.
    if (failure)
        self->showMessage(userMessage(failure));
    else if (!doneMessage.isEmpty())
        self->showMessage(doneMessage);
    else
        self->navigate(donePath);
}

QCoro::Task<void> runDetached(QCoro::Task<void> task)
{
    // The task is held by value in this coroutine's frame, so it outlives the caller's expression.
    try {
        co_await std::move(task);
    } catch (...) {
    }
}

}  // namespace vant
