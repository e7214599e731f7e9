#pragma once

#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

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
    Q_PROPERTY(QObject* controller READ controller NOTIFY controllerChanged)
    Q_PROPERTY(QObject* router READ router NOTIFY routerChanged)
    // Where the screens' QML lives ("qrc:/qt/qml/Vant/Screens/"); empty: the shell shows a
    // placeholder per route.
    Q_PROPERTY(QUrl screensBase READ screensBase NOTIFY screensBaseChanged)
public:
    static AppScope* instance();
    static AppScope* create(QQmlEngine*, QJSEngine*);

    QObject* controller() const { return _controller; }
    QObject* router() const { return _router; }
    void setController(QObject* controller);
    void setRouter(QObject* router);
    QUrl screensBase() const { return _screensBase; }
    void setScreensBase(const QUrl& base);

signals:
    void controllerChanged();
    void routerChanged();
    void screensBaseChanged();

private:
    explicit AppScope(QObject* parent = nullptr);
    QPointer<QObject> _controller;
    QPointer<QObject> _router;
    QUrl _screensBase;
};

}  // namespace vant
