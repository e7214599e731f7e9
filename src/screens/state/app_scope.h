#pragma once

#include "app/router.h"
#include "providers/app_controller.h"
#include "services/vpn_service.h"

#include <QObject>
#include <QPointer>
#include <QSize>
#include <QUrl>
#include <QtQml/qqml.h>

class QQmlEngine;
class QJSEngine;

namespace vant {

// Hands the application controller and the router to every screen: QML reads
// `AppScope.controller` (its properties notify through `changed()`) and `AppScope.router`.
// The process entry fills it once the app root exists; the app root keeps ownership.
class AppScope : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(vant::AppController* controller READ controller NOTIFY controllerChanged)
    Q_PROPERTY(vant::Router* router READ router NOTIFY routerChanged)
    // Where the screens' QML lives ("qrc:/qt/qml/Vant/Screens/"); empty: the shell shows a
    // placeholder per route.
    Q_PROPERTY(QString screensBase READ screensBaseText NOTIFY screensBaseChanged)
    // The main window's size when it opens, and the smallest it can be made.
    Q_PROPERTY(QSize windowSize READ windowSize CONSTANT)
    Q_PROPERTY(QSize minimumWindowSize READ minimumWindowSize CONSTANT)
public:
    static AppScope* instance();
    static AppScope* create(QQmlEngine*, QJSEngine*);

    AppController* controller() const { return _controller; }
    Router* router() const { return _router; }
    void setController(AppController* controller);
    void setRouter(Router* router);
    QUrl screensBase() const { return _screensBase; }
    QString screensBaseText() const { return _screensBase.toString(); }
    // The QML file of the screen for a route path under a base such as `screensBase` (the home
    // screen for an unknown path); empty for an empty base.
    Q_INVOKABLE static QUrl screenUrl(const QString& base, const QString& path);
    // The path of a location (the router's own reading: without query and fragment).
    Q_INVOKABLE static QString pathOf(const QString& location);
    // The route whose screen a path shows (app/routes.h).
    Q_INVOKABLE static QString shownRoute(const QString& path);
    // The intensity of the backdrop that stands in for the screen of `location` until that
    // screen is built: the one the screen itself will show, so that both draw one picture
    // (the home pane's by the tunnel's state, 1.0 on every other screen).
    Q_INVOKABLE static qreal standInBackdropIntensity(const QString& location, bool connected);
    void setScreensBase(const QUrl& base);
    static QSize windowSize();
    static QSize minimumWindowSize();

signals:
    void controllerChanged();
    void routerChanged();
    void screensBaseChanged();

private:
    explicit AppScope(QObject* parent = nullptr);
    QPointer<AppController> _controller;
    QPointer<Router> _router;
    QUrl _screensBase;
};

// QML names for the application types that the screens read, so that QML (and its linter)
// knows their properties and enumerations: `Vpn.VpnConnectionState.connected`,
// `AppBootstrap.AppBootstrapState.ready`.
namespace qmltypes {

struct AppControllerForeign {
    Q_GADGET
    QML_FOREIGN(vant::AppController)
    QML_NAMED_ELEMENT(AppController)
    QML_UNCREATABLE("The app root creates the one controller.")
};

struct RouterForeign {
    Q_GADGET
    QML_FOREIGN(vant::Router)
    QML_NAMED_ELEMENT(Router)
    QML_UNCREATABLE("The app root creates the one router.")
};

namespace VpnForeign {
Q_NAMESPACE
QML_FOREIGN_NAMESPACE(vant::vpn)
QML_NAMED_ELEMENT(Vpn)
}  // namespace VpnForeign

namespace AppBootstrapForeign {
Q_NAMESPACE
QML_FOREIGN_NAMESPACE(vant::AppBootstrapStateNs)
QML_NAMED_ELEMENT(AppBootstrap)
}  // namespace AppBootstrapForeign

}  // namespace qmltypes

}  // namespace vant
