#include "app/routes.h"

namespace vant {

const QList<routes::Screen>& routes::screens()
{
    static const QList<Screen> list{
        {onboarding, QStringLiteral("OnboardingScreen.qml")},
        {auth, QStringLiteral("AuthScreen.qml")},
        {home, QStringLiteral("HomeScreen.qml")},
        {paywall, QStringLiteral("PaywallScreen.qml")},
        {settings, QStringLiteral("SettingsScreen.qml")},
    };
    return list;
}

QStringList routes::all()
{
    QStringList paths;
    for (const Screen& screen : screens())
        paths.append(screen.path);
    return paths;
}

QString routes::shownRoute(const QString& path)
{
    return all().contains(path) ? path : home;
}

QString routes::screenFile(const QString& path)
{
    const QString shown = shownRoute(path);
    for (const Screen& screen : screens()) {
        if (screen.path == shown)
            return screen.file;
    }
    return {};
}

std::optional<QString> redirectRule(const QString& path, const RedirectInputs& state)
{
    if (path == routes::splash)
        return routes::home;
    if (state.loading) {
        // Only what is known already: a first start goes to the onboarding on the flag
        // alone, a returning user without a stored session to the sign-in.
        if (!state.onboardingKnown)
            return std::nullopt;
        if (!state.onboardingDone)
            return path == routes::onboarding ? std::nullopt : std::optional<QString>(routes::onboarding);
        if (state.sessionStored == false && path != routes::auth && path != routes::onboarding)
            return routes::auth;
        return std::nullopt;
    }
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
