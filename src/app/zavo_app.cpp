#include "app/zavo_app.h"

#include "app/router.h"
#include "app/routes.h"
#include "core/api/api_client.h"
#include "core/storage/session_storage.h"
#include "providers/app_controller.h"
#include "services/vpn_service.h"
#include "services/zavo_repository.h"

#include <QNetworkAccessManager>

namespace vant {

namespace {
// Runs the bootstrap without waiting for it. The controller never lets it fail.
QCoro::Task<void> startBootstrap(AppController* controller)
{
    try {
        co_await controller->bootstrap();
    } catch (...) {
        // Ended by the app root's disposal; nothing is left to do.
    }
}
}  // namespace

Router::Redirect clientRedirect(const AppController& controller)
{
    return [&controller](const QString& path) {
        return redirectRule(path, RedirectInputs{
                                      .loading = !controller.isReady(),
                                      .onboardingDone = controller.onboardingDone(),
                                      .signedIn = controller.isSignedIn(),
                                      .onboardingKnown = controller.onboardingKnown(),
                                      .sessionStored = controller.sessionStored(),
                                  });
    };
}

ZavoApp::ZavoApp(QObject* parent) : ZavoApp(Options{}, parent) {}

ZavoApp::ZavoApp(Options options, QObject* parent) : QObject(parent)
{
    Delay delay = options.delay ? options.delay : timerDelay();

    _http = std::make_unique<QNetworkAccessManager>();
    // The default TLS configuration (the TLS library's set-up) is made on a worker when first
    // needed: a returning user's warm-up starts it beside the rest of the start-up.
    const QUrl base = options.baseUrl.value_or(ApiClient::defaultBaseUrl());
    _api = options.ssl ? std::make_unique<ApiClient>(_http.get(), base, *options.ssl)
                       : std::make_unique<ApiClient>(_http.get(), base, &ApiClient::defaultSslConfiguration);
    if (options.requestLimits)
        _api->setLimits(*options.requestLimits);
    _repository = std::make_unique<ZavoRepository>(*_api, delay);
    _storage = options.storage ? std::move(options.storage) : std::make_unique<SessionStorage>();
    _vpn = std::make_unique<VpnService>(options.tunnelPlugin, delay);
    _controller = std::make_unique<AppController>(*_api, *_repository, *_storage, *_vpn, delay);

    startBootstrap(_controller.get());

    _router = std::make_unique<Router>(
        routes::all(),
        clientRedirect(*_controller),
        routes::home, 5);
    QObject::connect(_controller.get(), &AppController::changed, _router.get(), &Router::refresh);
    QObject::connect(_controller.get(), &AppController::startRouteChanged, _router.get(), &Router::refresh);
}

ZavoApp::~ZavoApp()
{
    // The controller first (it also disposes the VPN service), then the transport, then the
    // router. Waits still running end during these steps, while everything still exists;
    // the repository and the storage end theirs when they are destroyed, before the transport.
    _controller->dispose();
    _api->dispose();
    _router.reset();
    _controller.reset();
    _vpn.reset();
    _repository.reset();
    _storage.reset();
}

}  // namespace vant
