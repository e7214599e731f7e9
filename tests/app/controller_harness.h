#pragma once

#include "core/api/api_client.h"
#include "core/storage/secure_store.h"
#include "core/storage/session_storage.h"
#include "providers/app_controller.h"
#include "services/tunnel_plugin.h"
#include "services/vpn_service.h"
#include "services/zavo_repository.h"
#include "support/await.h"
#include "support/fake_delay.h"
#include "support/fake_tunnel.h"
#include "support/https_server.h"

#include <QJsonObject>
#include <QList>
#include <QNetworkAccessManager>
#include <QTemporaryDir>

namespace vant::test {

// What the screens would see at one notification of the controller.
struct Snapshot {
    bool ready;
    bool busy;
    bool signedIn;
    bool subscriptionActive;
    VpnConnectionState vpnState;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

inline QJsonObject authAnswer(const QString& token, const QString& login = QStringLiteral("alice"),
                              const QString& id = QStringLiteral("7"))
{
    return {{"access_token", token},
            {"expires_at", "2027-01-01T00:00:00Z"},
            {"user", QJsonObject{{"id", id}, {"login", login}}}};
}

inline QJsonObject subscriptionAnswer(bool active, bool autoRenew = true)
{
    return {{"active", active},
            {"auto_renew", autoRenew},
            {"ends_at", "2027-01-14T10:00:00Z"},
            {"price", QJsonObject{{"amount", "299"}, {"currency", "RUB"}}}};
}

inline const QString kConfig = QStringLiteral(
    "[Interface]\nPrivateKey = aaaa\nAddress = 10.77.0.2/32\n\n[Peer]\nPublicKey = bbbb\n"
    "AllowedIPs = 0.0.0.0/0\nEndpoint = 203.0.113.5:51820\n");

// The controller over the real HTTPS test backend, an in-memory secure store, a temporary
// preferences file, the scripted tunnel plug-in and scripted delays.
struct ControllerHarness {
    HttpsTestServer server;
    QNetworkAccessManager nam;
    ApiClient api{&nam, server.baseUrl(), server.sslConfiguration()};
    FakeDelay delay;
    ZavoRepository repository{api, delay.delay()};
    std::shared_ptr<MemorySecureStore> store = std::make_shared<MemorySecureStore>();
    QTemporaryDir dir;
    SessionStorage storage{store, dir.filePath(QStringLiteral("preferences.ini"))};
    std::shared_ptr<FakeTunnel> tunnel = FakeTunnel::create();
    TunnelPlugin plugin = tunnel->plugin();
    VpnService vpn{&plugin, delay.delay()};
    AppController controller{api, repository, storage, vpn, delay.delay()};
    QList<Snapshot> notifications;
    QMetaObject::Connection recording;

    ControllerHarness()
    {
        recording = QObject::connect(&controller, &AppController::changed, [this] {
            notifications.append(Snapshot{controller.isReady(), controller.busy(), controller.isSignedIn(),
                                          controller.subscriptionActive(), controller.vpnState()});
        });
    }

    // Winds down like the app root does: the controller first (its waits end), then the
    // transport (requests still in flight are aborted, so no coroutine stays suspended).
    // The controller outlives `notifications` and still notifies while it winds down an
    // operation in flight: stop recording first.
    ~ControllerHarness()
    {
        QObject::disconnect(recording);
        controller.dispose();
        api.dispose();
    }

    void storeSession(const QString& token = QStringLiteral("stored-token"))
    {
        awaitTask(storage.saveSession(QStringLiteral("alice"), token, QStringLiteral("7")));
    }
    std::optional<QString> stored(const QString& key) { return awaitTask(store->read(key)); }

    // Signs in through the backend with the given subscription, then forgets what that logged.
    void signIn(bool activeSubscription)
    {
        server.route("POST", "/api/v1/auth/login", HttpResponse::json(200, authAnswer("tok-1")));
        server.route("GET", "/api/v1/subscription", HttpResponse::json(200, subscriptionAnswer(activeSubscription)));
        awaitTask(controller.login(QStringLiteral("alice"), QStringLiteral("secret")));
        server.clearRequests();
        notifications.clear();
    }

    // The plug-in initialised with the tunnel down, as after a bootstrap.
    void initTunnel()
    {
        tunnel->script("stage", {"disconnected"});
        awaitTask(vpn.initialize());
        tunnel->clearCalls();
    }

    // Brings the tunnel up through the controller with a backend that hands out kConfig.
    void connectTunnel()
    {
        initTunnel();
        server.route("POST", "/api/v1/vpn/connect", HttpResponse::json(200, {}));
        server.route("GET", "/api/v1/vpn/config", HttpResponse::json(200, {{"config", kConfig}}));
        tunnel->script("stage", {"disconnected", "connected"});
        awaitTask(controller.toggleVpn());
        tunnel->clearCalls();
        server.clearRequests();
        notifications.clear();
        delay.clear();
    }

    QList<QByteArray> requestLines() const
    {
        QList<QByteArray> lines;
        for (const HttpRequest& r : server.requests())
            lines.append(r.method + ' ' + r.path());
        return lines;
    }
};

}  // namespace vant::test
