#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace vant {

namespace routes {
inline const QString onboarding = QStringLiteral("/onboarding");
inline const QString auth = QStringLiteral("/auth");
inline const QString home = QStringLiteral("/home");
inline const QString paywall = QStringLiteral("/paywall");
inline const QString settings = QStringLiteral("/settings");
inline const QString splash = QStringLiteral("/splash");

// The routes that show a screen, in order, each with its screen's QML file. "/splash" has
// none: the redirect rule handles it. The one list of the client's routes.
struct Screen {
    QString path;
    QString file;
};
const QList<Screen>& screens();
QStringList all();
// The route whose screen a path shows: the path itself for a route with a screen, "/home"
// for any other.
QString shownRoute(const QString& path);
// The QML file of that screen.
QString screenFile(const QString& path);
}  // namespace routes

// What the redirect rule looks at.
struct RedirectInputs {
    bool loading = true;
    bool onboardingDone = false;
    bool signedIn = false;
    // While loading: the onboarding flag has been read, and whether a session is stored once
    // the secure store has been read. They send the start-up to its pane before it ends.
    bool onboardingKnown = false;
    std::optional<bool> sessionStored;
};

// Which screen a path may show in the given state: the path to go to instead, or nothing to
// stay. `path` is a location's path, without query.
std::optional<QString> redirectRule(const QString& path, const RedirectInputs& state);

}  // namespace vant
