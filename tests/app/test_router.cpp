/*
 * Checks the navigation rules at two levels: the pure redirectRule() and locationPath() functions
 * through data tables, and a live Router driven through go() and refresh(). The helpers turn a Who
 * value into the RedirectInputs that the rule reads, so table rows and router tests share the same
 * named start-up and session states. In the router tests the rule is a lambda, and results are
 * observed through location(), path() and signal counts.
 */
#include "app/router.h"
#include "app/routes.h"

#include <QSignalSpy>
#include <QTest>

using namespace vant;

// The class is declared in a .cpp with Q_OBJECT, so the generated moc file has to be included at
// the end of this source.
class RouterTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test pairs a slot with its _data slot by name: the data slot runs first, then the test
    // slot runs once per row. Rename both together.
    void redirectRule_data();
    void redirectRule();
    void locationPathDropsQueryAndFragment_data();
    void locationPathDropsQueryAndFragment();
    void followsRedirectChainAndIgnoresQuery();
    void refreshReevaluatesCurrentLocation();
    void stopsAfterRedirectLimit();
    void unknownRouteKeepsLocation();
};

namespace {
enum Who {
    Loading,
    FirstStart,
    SignedOut,
    SignedIn,
    // Signed in, but with onboardingDone false. The table expects onboarding to win over the
    // session here.
    SignedInOnboardingLost,
    // Still loading, with what the start-up has read so far.
    LoadingFirstStart,
    LoadingFirstStartSessionKept,
    LoadingStoreUnread,
    LoadingNoSession,
    LoadingSessionStored,
};

// The start-up has ended.
RedirectInputs settled(bool onboardingDone, bool signedIn)
{
    // Once loading is over nothing is unknown, so the flag counts as read and sessionStored simply
    // mirrors signedIn.
    RedirectInputs state;
    state.loading = false;
    state.onboardingDone = onboardingDone;
    state.signedIn = signedIn;
    state.onboardingKnown = true;
    state.sessionStored = signedIn;
    return state;
}

// Still loading, with what it has read so far (the flag, and the secure store once read).
RedirectInputs loading(bool onboardingKnown, bool onboardingDone, std::optional<bool> sessionStored)
{
    RedirectInputs state;
    state.loading = true;
    state.onboardingDone = onboardingDone;
    state.onboardingKnown = onboardingKnown;
    // Three states matter: nullopt means the store has not been read yet, false means it was read
    // and held no session, true means a session was found. Collapsing nullopt into false would
    // send a user to /auth too early.
    state.sessionStored = sessionStored;
    return state;
}

RedirectInputs inputs(Who who)
{
    switch (who) {
    case Loading: return loading(false, false, std::nullopt);
    case FirstStart: return settled(false, false);
    case SignedOut: return settled(true, false);
    case SignedIn: return settled(true, true);
    case SignedInOnboardingLost: return settled(false, true);
    case LoadingFirstStart: return loading(true, false, std::nullopt);
    case LoadingFirstStartSessionKept: return loading(true, false, true);
    case LoadingStoreUnread: return loading(true, true, std::nullopt);
    case LoadingNoSession: return loading(true, true, false);
    case LoadingSessionStored: return loading(true, true, true);
    }
    // Reached only by a value outside the enumerators, which the int cast in redirectRule() would
    // allow. Without a default label, compilers can warn when a new enumerator has no case.
    return {};
}
}  // namespace

void RouterTest::redirectRule_data()
{
    // The state travels as int, a type Qt's meta-type system already knows, and is cast back to
    // Who when fetched.
    QTest::addColumn<int>("who");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected");  // empty: stay

    QTest::newRow("splash while loading") << int(Loading) << "/splash" << "/home";
    QTest::newRow("splash when signed in") << int(SignedIn) << "/splash" << "/home";
    QTest::newRow("loading keeps home") << int(Loading) << "/home" << "";
    QTest::newRow("loading keeps auth") << int(Loading) << "/auth" << "";
    QTest::newRow("first start home") << int(FirstStart) << "/home" << "/onboarding";
    QTest::newRow("first start auth") << int(FirstStart) << "/auth" << "/onboarding";
    QTest::newRow("first start onboarding") << int(FirstStart) << "/onboarding" << "";
    QTest::newRow("signed out home") << int(SignedOut) << "/home" << "/auth";
    QTest::newRow("signed out paywall") << int(SignedOut) << "/paywall" << "/auth";
    QTest::newRow("signed out auth") << int(SignedOut) << "/auth" << "";
    // Onboarding stays open to a signed-out user even though it is done;
    // refreshReevaluatesCurrentLocation() relies on this too.
    QTest::newRow("signed out onboarding") << int(SignedOut) << "/onboarding" << "";
    QTest::newRow("signed in auth") << int(SignedIn) << "/auth" << "/home";
    QTest::newRow("signed in onboarding") << int(SignedIn) << "/onboarding" << "/home";
    QTest::newRow("signed in settings") << int(SignedIn) << "/settings" << "/home";
    QTest::newRow("signed in paywall") << int(SignedIn) << "/paywall" << "/home";
    QTest::newRow("signed in home") << int(SignedIn) << "/home" << "";
    QTest::newRow("onboarding lost, home") << int(SignedInOnboardingLost) << "/home" << "/onboarding";
    QTest::newRow("onboarding lost, onboarding stays") << int(SignedInOnboardingLost) << "/onboarding" << "";
    // The start-up goes to its pane as soon as it is known, before it ends.
    QTest::newRow("loading, first start, home") << int(LoadingFirstStart) << "/home" << "/onboarding";
    QTest::newRow("loading, first start, auth") << int(LoadingFirstStart) << "/auth" << "/onboarding";
    QTest::newRow("loading, first start, onboarding") << int(LoadingFirstStart) << "/onboarding" << "";
    // A stored session does not skip onboarding: with the flag known and false, /home still leads
    // to /onboarding.
    QTest::newRow("loading, first start, session kept") << int(LoadingFirstStartSessionKept) << "/home"
                                                       << "/onboarding";
    // With the store unread the answer is to stay. The next row differs only in sessionStored
    // being false, and that is enough to redirect to /auth.
    QTest::newRow("loading, store unread, home") << int(LoadingStoreUnread) << "/home" << "";
    QTest::newRow("loading, no session, home") << int(LoadingNoSession) << "/home" << "/auth";
    QTest::newRow("loading, no session, auth") << int(LoadingNoSession) << "/auth" << "";
    QTest::newRow("loading, session stored, home") << int(LoadingSessionStored) << "/home" << "";
    QTest::newRow("loading, session stored, splash") << int(LoadingSessionStored) << "/splash" << "/home";
}

void RouterTest::redirectRule()
{
    QFETCH(int, who);
    QFETCH(QString, path);
    QFETCH(QString, expected);
    // The vant:: prefix is needed because the unqualified name would find this test slot first.
    const std::optional<QString> answer = vant::redirectRule(path, inputs(Who(who)));
    // No redirect comes back as nullopt and turns into an empty string, which matches the rows
    // that expect to stay.
    QCOMPARE(answer.value_or(QString()), expected);
}

void RouterTest::locationPathDropsQueryAndFragment_data()
{
    QTest::addColumn<QString>("location");
    QTest::addColumn<QString>("path");
    QTest::newRow("plain") << "/home" << "/home";
    QTest::newRow("query") << "/home?tab=2" << "/home";
    QTest::newRow("fragment") << "/auth#x" << "/auth";
    // Here the question mark belongs to the fragment. Cutting at it alone would leave /auth#x, so
    // the path must end at whichever mark comes first.
    QTest::newRow("fragment before query") << "/auth#x?y" << "/auth";
}

void RouterTest::locationPathDropsQueryAndFragment()
{
    QFETCH(QString, location);
    QFETCH(QString, path);
    QCOMPARE(locationPath(location), path);
}

void RouterTest::followsRedirectChainAndIgnoresQuery()
{
    RedirectInputs state = inputs(Loading);
    // The lambda holds state by reference, so later assignments change its answers without
    // rebuilding the router. State must be declared before the router in order to outlive it.
    Router router(routes::all(), [&](const QString& p) { return vant::redirectRule(p, state); }, routes::home);
    QCOMPARE(router.location(), QStringLiteral("/home"));

    router.go(QStringLiteral("/splash"));
    QCOMPARE(router.location(), QStringLiteral("/home"));

    state = inputs(SignedIn);
    // The full location keeps its query while path() drops it, and a signed-in user is not moved
    // off /home.
    router.go(QStringLiteral("/home?from=tray"));
    QCOMPARE(router.location(), QStringLiteral("/home?from=tray"));
    QCOMPARE(router.path(), QStringLiteral("/home"));

    // A signed-out user on /settings goes /settings -> /auth.
    state = inputs(SignedOut);
    router.go(QStringLiteral("/settings"));
    QCOMPARE(router.location(), QStringLiteral("/auth"));
}

void RouterTest::refreshReevaluatesCurrentLocation()
{
    RedirectInputs state = inputs(Loading);
    Router router(routes::all(), [&](const QString& p) { return vant::redirectRule(p, state); }, routes::home);
    // The spy is attached after construction, so it counts only changes made from here on.
    QSignalSpy changes(&router, &Router::locationChanged);

    // Changing state does not move the router by itself; refresh() asks the rule again. Here the
    // rule still says stay, so no signal is expected.
    router.refresh();
    QCOMPARE(changes.count(), 0);

    state = inputs(FirstStart);
    router.refresh();
    QCOMPARE(router.location(), QStringLiteral("/onboarding"));
    QCOMPARE(changes.count(), 1);

    state = inputs(SignedOut);
    router.refresh();  // onboarding stays reachable for a signed-out user
    QCOMPARE(router.location(), QStringLiteral("/onboarding"));
    router.go(QStringLiteral("/auth"));
    QCOMPARE(router.location(), QStringLiteral("/auth"));

    state = inputs(SignedIn);
    router.refresh();
    QCOMPARE(router.location(), QStringLiteral("/home"));
    // The three changes are /onboarding, /auth and /home. The refresh while signed out kept its
    // location and added none.
    QCOMPARE(changes.count(), 3);
}

void RouterTest::stopsAfterRedirectLimit()
{
    int calls = 0;
    // /home -> /auth -> /home -> ... never settles.
    Router router(
        routes::all(),
        [&](const QString& p) -> std::optional<QString> {
            ++calls;
            // Each path gets a redirect, /settings included, so no location can satisfy this rule.
            return p == routes::home ? routes::auth : routes::home;
        },
        routes::settings, 5);
    QSignalSpy failures(&router, &Router::navigationFailed);
    // Drops any evaluations made during construction, so that the count covers the go() call
    // alone.
    calls = 0;
    router.go(QStringLiteral("/home"));
    QCOMPARE(failures.count(), 1);
    QCOMPARE(calls, 6);  // the first evaluation plus five redirects; the sixth is refused
    // A failed chain leaves the router where it started, not at the last path it tried.
    QCOMPARE(router.location(), QStringLiteral("/settings"));
}

void RouterTest::unknownRouteKeepsLocation()
{
    // This rule never redirects, so the failure can only come from the path not matching a route,
    // not from the redirect limit.
    Router router(routes::all(), [](const QString&) { return std::nullopt; }, routes::home);
    QSignalSpy failures(&router, &Router::navigationFailed);
    router.go(QStringLiteral("/nowhere"));
    QCOMPARE(router.location(), QStringLiteral("/home"));
    QCOMPARE(failures.count(), 1);
}

// Runs the tests under QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(RouterTest)
#include "test_router.moc"
