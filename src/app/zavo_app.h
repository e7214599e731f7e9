#pragma once

#include "app/router.h"
#include "core/api/api_client.h"
#include "core/storage/session_storage.h"
#include "providers/app_controller.h"
#include "utils/delay.h"

#include <QObject>
#include <QSslConfiguration>
#include <QUrl>

#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace vant {

class TunnelPlugin;
class VpnService;
class ZavoRepository;

// The app root: creates every long-lived service once, in order, owns them for the life
// of the process, starts the controller's bootstrap and builds the router.
// The client's redirect rule over what the controller knows now.
Router::Redirect clientRedirect(const AppController& controller);

class ZavoApp : public QObject {
    Q_OBJECT
    Q_PROPERTY(vant::AppController* controller READ controller CONSTANT)
    Q_PROPERTY(vant::Router* router READ router CONSTANT)

public:
    // What a test (or a development run) may put in place of the production parts.
    struct Options {
        std::optional<QUrl> baseUrl;                      // default: the built-in backend
        std::optional<QSslConfiguration> ssl;             // default: system CAs + the dev CA of the build
        std::unique_ptr<SessionStorage> storage;          // default: the secure store + preferences
        TunnelPlugin* tunnelPlugin = nullptr;             // default: the process's plug-in
        Delay delay;                                      // default: timers
        std::optional<ApiClient::Limits> requestLimits;   // default: 10 s to connect, 30 s in all
    };

    explicit ZavoApp(QObject* parent = nullptr);
    explicit ZavoApp(Options options, QObject* parent = nullptr);
    ~ZavoApp() override;

    AppController* controller() const { return _controller.get(); }
    Router* router() const { return _router.get(); }

private:
    std::unique_ptr<QNetworkAccessManager> _http;
    std::unique_ptr<ApiClient> _api;
    std::unique_ptr<ZavoRepository> _repository;
    std::unique_ptr<SessionStorage> _storage;
    std::unique_ptr<VpnService> _vpn;
    std::unique_ptr<AppController> _controller;
    std::unique_ptr<Router> _router;
};

}  // namespace vant
