#include "screens/state/settings_content_state.h"

#include "providers/app_controller.h"
#include "utils/lifetime.h"

namespace vant {

SettingsContentState::SettingsContentState(QObject* parent) : ScreenState(parent) {}

QString SettingsContentState::loginLine() const
{
    return controller() ? controller()->userLogin().toUpper() : QString();
}

bool SettingsContentState::hasSubscription() const { return controller() && controller()->hasSubscription(); }
bool SettingsContentState::active() const { return controller() && controller()->subscriptionActive(); }

QString SettingsContentState::subscriptionText() const
{
    return active() ? QStringLiteral("ACTIVE") : QStringLiteral("INACTIVE");
}

bool SettingsContentState::canCancelAutoRenew() const
{
    return active() && controller()->autoRenew();
}

void SettingsContentState::cancelAutoRenew() { runDetached(cancelAutoRenewTask()); }

void SettingsContentState::logout()
{
    if (!busy())
        runDetached(logoutTask());
}

QCoro::Task<void> SettingsContentState::cancelAutoRenewTask()
{
    return _cancelAutoRenew(QPointer<SettingsContentState>(this));
}

QCoro::Task<void> SettingsContentState::logoutTask()
{
    return _logout(QPointer<SettingsContentState>(this));
}

QCoro::Task<void> SettingsContentState::_cancelAutoRenew(QPointer<SettingsContentState> self)
{
    if (!self || !self->controller())
        co_return;
    std::exception_ptr failure;
    try {
        co_await self->controller()->cancelAutoRenew();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!stillShown(self) || isCancellation(failure))
        co_return;
    self->showMessage(failure ? userMessage(failure) : QStringLiteral("Автопродление отключено"));
}

QCoro::Task<void> SettingsContentState::_logout(QPointer<SettingsContentState> self)
{
    if (!self || !self->controller())
        co_return;
    std::exception_ptr failure;
    try {
        co_await self->controller()->logout();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!stillShown(self) || isCancellation(failure))
        co_return;
    if (failure)
        self->showMessage(userMessage(failure));
    else
        self->navigate(QStringLiteral("/auth"));
}

}  // namespace vant
