#pragma once

#include "app/controller_harness.h"
#include "app/router.h"
#include "app/routes.h"
#include "app/zavo_app.h"
#include "utils/app_snack_bar.h"

#include <QCoreApplication>
#include <QStringList>

namespace vant::test {

// The controller harness plus what the screens use besides it: a router that follows the
// client's redirect rule, and a message queue that records what the message bar shows.
struct ScreensHarness : ControllerHarness {
    Router router{routes::all(), clientRedirect(controller), routes::home};
    FakeDelay messageDelay;
    SnackBarQueue messages{messageDelay.delay()};
    QStringList shown;

    ScreensHarness()
    {
        QObject::connect(&controller, &AppController::changed, &router, &Router::refresh);
        QObject::connect(&messages, &SnackBarQueue::shown, [this](const QString& m) { shown.append(m); });
        AppSnackBar::setQueueResolver([this](QObject*) { return &messages; });
    }
    ~ScreensHarness()
    {
        AppSnackBar::setQueueResolver({});
        controller.dispose();
        api.dispose();
        // The message bar's pause and the fake pauses end after a turn of the event loop: let
        // the ones already started run out, so that no coroutine is left suspended at exit.
        for (int turn = 0; turn < 50 && (messages.showing() || messages.waiting() > 0); ++turn)
            QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }

    // Bootstrap with onboarding done and no stored session: the client is on "/auth".
    void startSignedOut()
    {
        awaitTask(storage.setOnboardingDone());
        tunnel->script("stage", {"disconnected"});
        awaitTask(controller.bootstrap());
        tunnel->clearCalls();
    }

    // Bootstrap, then sign in with the given subscription answer.
    void startSignedIn(const QJsonObject& subscription)
    {
        startSignedOut();
        server.route("POST", "/api/v1/auth/login", HttpResponse::json(200, authAnswer("tok-1")));
        server.route("GET", "/api/v1/subscription", HttpResponse::json(200, subscription));
        awaitTask(controller.login(QStringLiteral("alice"), QStringLiteral("secret")));
        server.clearRequests();
        notifications.clear();
    }

    void routeConnect()
    {
        server.route("POST", "/api/v1/vpn/connect", HttpResponse::json(200, {}));
        server.route("GET", "/api/v1/vpn/config", HttpResponse::json(200, {{"config", kConfig}}));
        server.route("POST", "/api/v1/vpn/disconnect", HttpResponse::json(200, {}));
    }

    template <typename State>
    void attach(State& state)
    {
        state.setController(&controller);
        state.setRouter(&router);
    }
};

}  // namespace vant::test
