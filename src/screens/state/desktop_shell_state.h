#pragma once

#include "screens/state/screen_state.h"

#include <QStringList>
#include <QtQml/qqmlregistration.h>

namespace vant {

// The desktop shell's state: the selected pane, and what the sidebar and backdrop show.
class DesktopShellState : public vant::ScreenState {
    Q_OBJECT
    QML_ELEMENT
    // QML reaches the panes through the enumeration's name (DesktopShellState.Pane.home).
    Q_CLASSINFO("RegisterEnumClassesUnscoped", "false")
    Q_PROPERTY(vant::DesktopShellState::Pane pane READ pane WRITE select NOTIFY changed)
    Q_PROPERTY(QStringList navLabels READ navLabels CONSTANT)
    Q_PROPERTY(QString footer READ footer NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(qreal backdropIntensity READ backdropIntensity NOTIFY changed)

public:
    // The panes, in the order of the sidebar's tiles (navLabels).
    enum class Pane { home, subscription, settings };
    Q_ENUM(Pane)

    explicit DesktopShellState(QObject* parent = nullptr);

    Pane pane() const { return _pane; }
    static QStringList navLabels();
    // The signed-in user's login in capitals; empty when signed out.
    QString footer() const;
    bool loading() const;
    // 1.0 while the tunnel is connected, 0.75 in every other state.
    qreal backdropIntensity() const;
    static qreal backdropIntensity(bool connected) { return connected ? 1.0 : 0.75; }

    // A value that names no pane (from a tile beyond the list) changes nothing.
    Q_INVOKABLE void select(vant::DesktopShellState::Pane pane);
    // The home pane's request for the subscription pane.
    Q_INVOKABLE void openSubscription() { select(Pane::subscription); }
    // After a successful payment in the subscription pane.
    Q_INVOKABLE void paymentDone() { select(Pane::home); }

private:
    // Once the controller and the screen's window are known: the controller's notices go to
    // this window's message bar, whichever pane is shown, and the window's visibility goes to
    // the controller.
    void _attach();

    Pane _pane = Pane::home;
    QMetaObject::Connection _notices;
    QMetaObject::Connection _visibility;
};

}  // namespace vant
