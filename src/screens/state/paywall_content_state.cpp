#include "screens/state/paywall_content_state.h"

#include "core/api/api_exception.h"
#include "providers/app_controller.h"
#include "utils/lifetime.h"

namespace vant {

PaywallContentState::PaywallContentState(QObject* parent) : ScreenState(parent)
{
    // A payment confirmed later ends the pane like an immediate success: home, where the
    // controller's message says that the subscription is active. Not when the pane was left.
    QObject::connect(this, &ScreenState::controllerChanged, this, [this] {
        QObject::disconnect(_confirmations);
        if (controller())
            _confirmations = QObject::connect(controller(), &AppController::paymentConfirmed, this, [this] {
                if (isShown())
                    emit completed();
            });
    });
}

QString PaywallContentState::paymentPendingText()
{
    return QStringLiteral("Платеж обрабатывается. Подписка активируется, как только он пройдет.");
}

bool PaywallContentState::isTestAmount(const QString& amount)
{
    return amount == QLatin1String("0") || amount == QLatin1String("0.00");
}

bool PaywallContentState::testMode() const
{
    return controller() && controller()->hasPrice() && isTestAmount(controller()->priceAmount());
}

QString PaywallContentState::buttonLabel() const
{
    return testMode() ? QStringLiteral("НАЧАТЬ") : QStringLiteral("ОПЛАТИТЬ");
}

void PaywallContentState::purchase()
{
    if (busy())
        return;
    // A failure other than a refusal of the backend leaves the pane as it is.
    runDetached(purchaseTask());
}

QCoro::Task<void> PaywallContentState::purchaseTask()
{
    return _purchase(QPointer<PaywallContentState>(this));
}

QCoro::Task<void> PaywallContentState::_purchase(QPointer<PaywallContentState> self)
{
    if (!self || !self->controller())
        co_return;
    QPointer<AppController> controller = self->controller();
    std::optional<QString> failure;
    try {
        co_await controller->purchaseSubscription();
    } catch (const ApiException& e) {
        failure = e.message();
    } catch (const OperationCancelled&) {
        co_return;
    } catch (...) {
        failure = userMessage(std::current_exception());
    }
    if (!stillShown(self) || !controller)
        co_return;
    if (failure) {
        self->showMessage(*failure);
        co_return;
    }
    // Announced only when the subscription read after the payment is active; otherwise the
    // controller keeps reading it for a while and says so when it takes effect.
    if (!controller->subscriptionActive()) {
        self->showMessage(paymentPendingText());
        co_return;
    }
    self->showMessage(QStringLiteral("Подписка активирована"));
    emit self->completed();
}

}  // namespace vant
