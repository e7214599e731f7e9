#pragma once

#include "app/router.h"
#include "providers/app_controller.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace vant {

// Common ground of the screens' logic objects: the controller and router they work with,
// the message bar of the window that shows them, and the "still shown" check that every
// step after an await makes.
//
// In QML a logic object is declared inside its screen's root item, which makes that item its
// QObject parent; the screen counts as shown while that item is in a window and visible.
class ScreenState : public QObject {
    Q_OBJECT
    // Known to QML as the base of every screen's state. The derived states name it qualified
    // (`public vant::ScreenState`): QML's type registration looks a base up by the name as written.
    QML_ANONYMOUS
    Q_PROPERTY(vant::AppController* controller READ controller WRITE setController NOTIFY controllerChanged)
    Q_PROPERTY(vant::Router* router READ router WRITE setRouter NOTIFY routerChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)

public:
    explicit ScreenState(QObject* parent = nullptr);

    AppController* controller() const { return _controller; }
    void setController(AppController* controller);
    Router* router() const { return _router; }
    void setRouter(Router* router) { _router = router; emit routerChanged(); }


    // The controller's busy flag (false without a controller).
    bool busy() const;

    // False once the screen has left its window or was hidden; a check may also mark a
    // logic object without a screen as gone.
    bool isShown() const;
    void setDetached(bool detached) { _detached = detached; }

signals:
    // Any derived value may have changed (the controller notified, or the screen's own state moved).
    void changed();
    void controllerChanged();
    void routerChanged();

protected:
    // The screen's root item when there is one (messages go to its window), else this.
    QObject* messageContext() const;
    void showMessage(const QString& message) const;
    void navigate(const QString& path) const;

    // Runs one of the controller's actions for a screen. Afterwards, while the screen is still
    // shown, a failure shows its message; success shows `doneMessage` or, when that is empty,
    // goes to `donePath`. An action cancelled because the application winds down ends quietly.
    static QCoro::Task<void> runAction(QPointer<ScreenState> self, QCoro::Task<void> (AppController::*action)(),
                                       QString doneMessage, QString donePath);

private:
    QPointer<AppController> _controller;
    QPointer<Router> _router;
    QMetaObject::Connection _listener;
    bool _detached = false;
};

// True while the logic object exists and its screen is still shown.
template <typename T>
bool stillShown(const QPointer<T>& self)
{
    return self && self->isShown();
}

// Runs a handler started by a button to its end; a failure it lets through ends it quietly
// (the controller has already cleared its busy flag).
QCoro::Task<void> runDetached(QCoro::Task<void> task);

}  // namespace vant
