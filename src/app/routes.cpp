#include "app/routes.h"

namespace vant {

QStringList routes::all() { return {onboarding, auth, home, paywall, settings}; }

std::optional<QString> redirectRule(const QString& path, const RedirectInputs& state)
{
    if (path == routes::splash)
        return routes::home;
    if (state.loading)
        return std::nullopt;
    if (!state.onboardingDone && path != routes::onboarding)
        return routes::onboarding;
    if (!state.signedIn && path != routes::auth && path != routes::onboarding)
        return routes::auth;
    // A session kept while the onboarding flag was lost: let the onboarding finish first
    // (it then goes to "/auth", which sends a signed-in user home) instead of bouncing
    // between "/home" and "/onboarding" until the redirect limit.
    if (state.signedIn && (path == routes::auth || (path == routes::onboarding && state.onboardingDone)))
        return routes::home;
    if (path == routes::settings || path == routes::paywall)
        return routes::home;
    return std::nullopt;
}

}  // namespace vant
