#pragma once

#include "options.h"
#include "store.h"
#include "wireguard.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QString>

#include <functional>
#include <optional>
#include <variant>

namespace vant::devserver {

struct HttpRequest {
    QByteArray method;         // "GET", "POST", ...
    QString path;              // the URL path, such as "/api/v1/subscription"
    QByteArray authorization;  // the Authorization header, empty when absent
    QByteArray body;
};

struct HttpResponse {
    int status = 200;
    QJsonObject body;
};

// What the backend's answers depend on besides the database.
struct BackendSettings {
    bool testPayments = true;
    QString price = QStringLiteral("299");
    qint64 tokenLifetimeSeconds = 24 * 3600;
    AddressPool pool = *AddressPool::parse(QStringLiteral("10.77.0.0/24"));
    WireGuardOptions wireGuard;
    HashCost hashCost = HashCost::Interactive;

    static BackendSettings from(const Options& options);
};

// The API under "/api/v1": accounts, subscription, test-mode payments and VPN peers.
// Transport-free: the HTTP server hands it requests and writes out its answers.
class Backend {
public:
    using Clock = std::function<QDateTime()>;
    static constexpr qsizetype maxBodySize = 16 * 1024;
    static constexpr qint64 periodSeconds = 30LL * 24 * 3600;

    Backend(Store& store, BackendSettings settings, Clock clock = &QDateTime::currentDateTimeUtc);

    // Settles the server's WireGuard public key and re-adds the stored peers to the
    // interface, when one is configured. Throws WireGuardError or StoreError.
    void start();
    const QString& serverPublicKey() const { return _serverPublicKey; }

    // An answer that needs slow work first (password hashing). `work` touches nothing of the
    // backend and may run on any thread; `finish` turns its result into the answer and runs
    // on the backend's thread. Neither throws: failures become answers.
    struct SlowAnswer {
        std::function<QString()> work;
        std::function<HttpResponse(const QString& result)> finish;
    };
    using Answer = std::variant<HttpResponse, SlowAnswer>;

    // The answer, with any slow work done right here. Never throws: every failure becomes
    // an answer with an "error" text.
    HttpResponse handle(const HttpRequest& request);
    // The answer, or the slow work that leads to it, for a server that keeps its thread free.
    Answer begin(const HttpRequest& request);

private:
    struct Call {
        const HttpRequest& request;
        QJsonObject body;
        Account account;
    };
    using Handler = HttpResponse (Backend::*)(const Call&);
    using SlowHandler = Answer (Backend::*)(const Call&);
    struct Route {
        QByteArray method;
        bool needsAccount;
        bool needsBody;
        Handler handler;
        SlowHandler slow = nullptr;  // instead of `handler`
    };

    static HttpResponse guarded(const std::function<HttpResponse()>& answer);
    Answer dispatch(const HttpRequest& request);
    Answer authRegister(const Call& call);
    Answer authLogin(const Call& call);
    HttpResponse getSubscription(const Call& call);
    HttpResponse createPayment(const Call& call);
    HttpResponse cancelAutoRenew(const Call& call);
    HttpResponse vpnConnect(const Call& call);
    HttpResponse vpnDisconnect(const Call& call);
    HttpResponse vpnConfig(const Call& call);
    HttpResponse vpnProvision(const Call& call);

    HttpResponse authAnswer(const Account& account, int status);
    bool isActive(qint64 accountId);
    QString configText(const Peer& peer) const;
    qint64 now() const { return _clock().toSecsSinceEpoch(); }

    Store& _store;
    BackendSettings _settings;
    Clock _clock;
    std::optional<WireGuardInterface> _interface;
    QString _serverPublicKey;
    QString _dummyHash;  // verified against when a login is unknown, so both take as long
    QHash<QString, Route> _routes;
};

// ISO 8601 in UTC ("2025-01-31T12:00:00Z").
QString isoTime(qint64 secondsSinceEpoch);

}  // namespace vant::devserver
