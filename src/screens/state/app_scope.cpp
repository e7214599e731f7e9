/*
 * Keeps one process-wide object through which QML reaches the controller, the router and the base
 * URL of the screens. The setters store a value and notify only when it differs from the current
 * one. The static helpers read none of that stored state, so callers pass in the base, the
 * location or the connection flag themselves.
 */
#include "screens/state/app_scope.h"

#include "app/routes.h"
#include "platform/desktop_window_service.h"
#include "screens/state/desktop_shell_state.h"

#include <QHash>

#include <QJSEngine>
#include <QQmlEngine>

namespace vant {

AppScope::AppScope(QObject* parent) : QObject(parent) {}

AppScope* AppScope::instance()
{
    // Created on the first call and never deleted, so the pointer stays valid when a QML engine
    // goes away.
    static AppScope* scope = new AppScope();
    return scope;
}

AppScope* AppScope::create(QQmlEngine*, QJSEngine*)
{
    // One scope for the process, owned here rather than by an engine.
    QJSEngine::setObjectOwnership(instance(), QJSEngine::CppOwnership);
    return instance();
}

void AppScope::setController(AppController* controller)
{
    if (_controller == controller)
        return;
    _controller = controller;
    emit controllerChanged();
}

void AppScope::setRouter(Router* router)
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

QUrl AppScope::screenUrl(const QString& base, const QString& path)
{
    if (base.isEmpty())
        return {};
    // A relative file name replaces whatever follows the last slash of the base, so the base must
    // end in a slash: "qrc:/qt/qml/Vant/Screens" would lose its Screens segment.
    return QUrl(base).resolved(QUrl(routes::screenFile(path)));
}

QString AppScope::pathOf(const QString& location)
{
    return locationPath(location);
}

QString AppScope::shownRoute(const QString& path)
{
    return routes::shownRoute(path);
}

qreal AppScope::standInBackdropIntensity(const QString& location, bool connected)
{
    return shownRoute(pathOf(location)) == routes::home ? DesktopShellState::backdropIntensity(connected) : 1.0;
}

QSize AppScope::windowSize()
{
    return DesktopWindowService::windowSize;
}

QSize AppScope::minimumWindowSize()
{
    return DesktopWindowService::minimumWindowSize;
}

}  // namespace vant
