#pragma once

#include "screens/state/screen_state.h"

#include <QCoro/QCoroTask>
#include <QtQml/qqmlregistration.h>

namespace vant {

// The settings pane's state: the account and subscription lines, cancelling the automatic
// renewal and signing out.
class SettingsContentState : public vant::ScreenState {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString loginLine READ loginLine NOTIFY changed)
    Q_PROPERTY(bool hasSubscription READ hasSubscription NOTIFY changed)
    Q_PROPERTY(bool active READ active NOTIFY changed)
    Q_PROPERTY(QString subscriptionText READ subscriptionText NOTIFY changed)
    Q_PROPERTY(bool canCancelAutoRenew READ canCancelAutoRenew NOTIFY changed)

public:
    explicit SettingsContentState(QObject* parent = nullptr);

    QString loginLine() const;
    bool hasSubscription() const;
    bool active() const;
    // "ACTIVE" or "INACTIVE".
    QString subscriptionText() const;
    // The "OFF" row: an active subscription that renews itself.
    bool canCancelAutoRenew() const;

    Q_INVOKABLE void cancelAutoRenew();
    Q_INVOKABLE void logout();
    // The handlers themselves; each shows its outcome (a failure's message included).
    QCoro::Task<void> cancelAutoRenewTask();
    QCoro::Task<void> logoutTask();
};

}  // namespace vant
