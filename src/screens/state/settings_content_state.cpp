/*
 * Turns the app controller's account data into display values for the settings pane and starts its
 * two actions as detached tasks. Without a controller the getters fall back to an empty login,
 * false and INACTIVE.
 */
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
    // active() is false without a controller, so the short circuit keeps the second call from
    // dereferencing null.
    return active() && controller()->autoRenew();
}

void SettingsContentState::cancelAutoRenew() { runDetached(cancelAutoRenewTask()); }

void SettingsContentState::logout()
{
    // A press while busy() holds is dropped, not queued.
    if (!busy())
        runDetached(logoutTask());
}

QCoro::Task<void> SettingsContentState::cancelAutoRenewTask()
{
    return runAction(this, &AppController::cancelAutoRenew, QStringLiteral("Автопродление отключено"), {});
}

QCoro::Task<void> SettingsContentState::logoutTask()
{
    return runAction(this, &AppController::logout, {}, QStringLiteral("/auth"));
}

}  // namespace vant
