#include "screens/state/paywall_content_state.h"

#include "core/api/api_exception.h"
#include "providers/app_controller.h"

namespace vant {

PaywallContentState::PaywallContentState(QObject* parent) : ScreenState(parent) {}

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
    std::optional<QString> failure;
    try {
        co_await self->controller()->purchaseSubscription();
    } catch (const ApiException& e) {
        failure = e.message();
    }
    if (!stillShown(self))
        co_return;
    if (failure) {
        self->showMessage(*failure);
        co_return;
    }
    self->showMessage(QStringLiteral("Подписка активирована"));
    emit self->completed();
}

}  // namespace vant
