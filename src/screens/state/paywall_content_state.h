#pragma once

#include "models/subscription.h"
#include "screens/state/screen_state.h"

#include <QCoro/QCoroTask>
#include <QtQml/qqmlregistration.h>

namespace vant {

// The subscription pane's state: the test-mode rule and the payment.
class PaywallContentState : public vant::ScreenState {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool testMode READ testMode NOTIFY changed)
    Q_PROPERTY(QString buttonLabel READ buttonLabel NOTIFY changed)
    Q_PROPERTY(QString price READ price CONSTANT)

public:
    explicit PaywallContentState(QObject* parent = nullptr);

    // The subscription's price amount reads exactly "0" or "0.00".
    bool testMode() const;
    static bool isTestAmount(const QString& amount);
    QString buttonLabel() const;
    static QString price() { return planPriceText(); }

    // The pay button: nothing while the controller is busy.
    Q_INVOKABLE void purchase();
    // Said after a payment whose subscription is not active yet.
    static QString paymentPendingText();
    // One payment. A refusal of the backend is shown in the message bar; other failures
    // pass on to the caller.
    QCoro::Task<void> purchaseTask();

signals:
    // After a successful payment while the pane is shown, also one confirmed only later.
    void completed();

private:
    QMetaObject::Connection _confirmations;
    static QCoro::Task<void> _purchase(QPointer<PaywallContentState> self);
};

}  // namespace vant
