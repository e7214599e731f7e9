/*
 * Keeps the single process-wide object that C++ fills through setters and QML reads through
 * properties, with a signal sent only when a setter brings a different value.
 */
#include "shell/app_scope.h"

#include <QJSEngine>
#include <QQmlEngine>

namespace vant {

AppScope::AppScope(QObject* parent) : QObject(parent) {}

AppScope* AppScope::instance()
{
    static AppScope* scope = new AppScope();
    return scope;
}

AppScope* AppScope::create(QQmlEngine*, QJSEngine*)
{
    // One scope for the process, owned here rather than by an engine.
    QJSEngine::setObjectOwnership(instance(), QJSEngine::CppOwnership);
    return instance();
}

void AppScope::setController(QObject* controller)
{
    // The QPointer turns null by itself when its target is destroyed, and that emits no
    // controllerChanged.
    if (_controller == controller)
        return;
    _controller = controller;
    emit controllerChanged();
}

void AppScope::setRouter(QObject* router)
{
    if (_router == router)
        return;
    _router = router;
    emit routerChanged();
}

void AppScope::setScreensBase(const QUrl& base)
{
    if (_screensBase == base)
        return;
    _screensBase = base;
    emit screensBaseChanged();
}

}  // namespace vant
