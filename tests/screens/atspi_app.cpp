// The client's window for the screen reader test (atspi_walk.py): the route view with the real
// screens and the message bar, in a real window, over an HTTPS test backend that behaves like a
// small real one and a scripted tunnel that follows its starts and stops. Run it under an X
// server with the accessibility bridge on; the reader drives the window through AT-SPI alone.
//
// It prints "ready" once the window is shown and reads one command a line on stdin for what
// happens outside the window, answering "ok <command>" once it is done:
//   release     the message on the bar ends (the next one, if any, comes on)
//   vanish      the tunnel goes away by itself
//   fail-start  every later start of the tunnel fails
//   quit        the process ends (so does the end of stdin)

#include "window_fixture.h"

#include "shell/qml_engine.h"
#include "support/gate_delay.h"

#include <QGuiApplication>
#include <QSocketNotifier>

#include <cstdio>
#include <iostream>
#include <string>

using namespace vant;
using namespace vant::test;

namespace {

// What the test backend remembers of its one account.
struct Account {
    bool paid = false;
    bool autoRenew = true;
};

QJsonObject subscriptionOf(const Account& account)
{
    if (!account.paid)
        return {{"active", false}, {"price", QJsonObject{{"amount", "149"}, {"currency", "RUB"}}}};
    return subscriptionAnswer(true, account.autoRenew);
}

void answer(const std::string& command)
{
    std::printf("ok %s\n", command.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    vant::chooseSceneGraph();  // the client's own
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("vant"));

    ScreensHarness h;
    // A message stays on the bar until the reader has heard it and says "release".
    GateDelay messageGate;
    SnackBarQueue messages{messageGate.delay()};
    LoadedWindow w{h.controller, h.router, messages};

    Account account;
    // The first registration finds the name taken: a failure to hear under the form.
    h.server.routeSequence("POST", "/api/v1/auth/register",
                           {HttpResponse::json(409, {{"error", "Логин уже занят"}}),
                            HttpResponse::json(200, authAnswer("tok-1", "alice"))});
    h.server.route("POST", "/api/v1/auth/login", HttpResponse::json(200, authAnswer("tok-1", "alice")));
    h.server.route("GET", "/api/v1/subscription",
                   [&](const HttpRequest&) { return HttpResponse::json(200, subscriptionOf(account)); });
    h.server.route("POST", "/api/v1/payment/create", [&](const HttpRequest&) {
        account.paid = true;
        return HttpResponse::json(200, {});
    });
    h.server.route("POST", "/api/v1/subscription/cancel-autorenew", [&](const HttpRequest&) {
        account.autoRenew = false;
        return HttpResponse::json(200, {});
    });
    h.routeConnect();

    // The tunnel is up from its start until its stop (or until it vanishes); a failed start
    // leaves it down.
    bool startFails = false;
    h.tunnel->script("stage", {"disconnected"});
    h.tunnel->onCall([&](const FakeTunnel::Call& call) {
        if (call.method == QStringLiteral("start") && !startFails)
            h.tunnel->script("stage", {"connected"});
        else if (call.method == QStringLiteral("stop"))
            h.tunnel->script("stage", {"disconnected"});
    });

    awaitTask(h.controller.bootstrap());
    if (!w.loadWithMessageBar()) {
        std::fprintf(stderr, "atspi_app: the window did not load\n");
        return 1;
    }
    w.qml.window()->setTitle(QStringLiteral("VANT"));
    std::printf("ready\n");
    std::fflush(stdout);

    QSocketNotifier input(fileno(stdin), QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        std::string command;
        if (!std::getline(std::cin, command) || command == "quit") {
            input.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        if (command == "release") {
            // Ends the shown message; the bar's next pause waits again.
            messageGate.open();
            messageGate.close();
        } else if (command == "vanish") {
            h.tunnel->script("stage", {"disconnected"});
            h.tunnel->emitStage(QVariant(QStringLiteral("disconnected")));
        } else if (command == "fail-start") {
            startFails = true;
            h.tunnel->failAlways(QStringLiteral("start"));
        } else {
            std::fprintf(stderr, "atspi_app: unknown command %s\n", command.c_str());
        }
        answer(command);
    });
    const int status = QCoreApplication::exec();
    h.server.release();
    return status;
}
