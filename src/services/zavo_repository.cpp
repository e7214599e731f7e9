/*
 * Turns account, payment and VPN operations into backend requests made through one shared
 * ApiClient. Operations await their requests through the lifetime guard, so that the destructor
 * can end those still pending. Login and registration share one coroutine and differ only by
 * endpoint, while a payment finishes by reading the subscription again. Fetching the VPN
 * configuration is the one operation that retries.
 */
#include "services/zavo_repository.h"

#include "core/api/api_exception.h"
#include "utils/wg_config.h"

#include <chrono>

namespace vant {

namespace {

constexpr int configAttempts = 8;
constexpr std::chrono::milliseconds provisionPause{2000};

QJsonObject credentials(const QString& login, const QString& password)
{
    return QJsonObject{{QStringLiteral("login"), login}, {QStringLiteral("password"), password}};
}

}  // namespace

ZavoRepository::ZavoRepository(ApiClient& api, Delay delay) : _api(api), _delay(std::move(delay)) {}

ZavoRepository::~ZavoRepository() { _lifetime.end(); }

QCoro::Task<AuthResponse> ZavoRepository::login(QString login, QString password)
{
    return _authenticate(QStringLiteral("/auth/login"), std::move(login), std::move(password));
}

QCoro::Task<AuthResponse> ZavoRepository::registerAccount(QString login, QString password)
{
    return _authenticate(QStringLiteral("/auth/register"), std::move(login), std::move(password));
}

// The strings are taken by value because the coroutine may suspend and must own them rather than
// refer to a caller's variables.
QCoro::Task<AuthResponse> ZavoRepository::_authenticate(QString path, QString login,
                                                        QString password)
{
    auto request = _lifetime.guard(_api.post(std::move(path), credentials(login, password), false));
    const QJsonObject answer = co_await request;
    co_return AuthResponse::fromJson(answer);
}

QCoro::Task<SubscriptionInfo> ZavoRepository::getSubscription()
{
    const ApiResponse answer = co_await _lifetime.guard(_api.getWithStatus(QStringLiteral("/subscription")));
    co_return SubscriptionInfo::fromCbor(answer.body);
}

QCoro::Task<SubscriptionInfo> ZavoRepository::createPayment()
{
    co_await _lifetime.guard(_api.post(QStringLiteral("/payment/create")));
    co_return co_await getSubscription();
}

QCoro::Task<void> ZavoRepository::cancelAutoRenew()
{
    co_await _lifetime.guard(_api.post(QStringLiteral("/subscription/cancel-autorenew")));
}

QCoro::Task<void> ZavoRepository::enableVpnSession()
{
    co_await _lifetime.guard(_api.post(QStringLiteral("/vpn/connect")));
}

QCoro::Task<void> ZavoRepository::disableVpnSession()
{
    co_await _lifetime.guard(_api.post(QStringLiteral("/vpn/disconnect")));
}

QCoro::Task<QString> ZavoRepository::fetchVpnConfig()
{
    for (int attempt = 0; attempt < configAttempts; ++attempt) {
        // Carries the need to provision out of the try block, because C++ forbids co_await inside
        // a catch handler.
        bool provision = false;
        try {
            const ApiResponse answer = co_await _lifetime.guard(_api.getWithStatus(QStringLiteral("/vpn/config")));
            if (answer.statusCode == 202) {
                provision = true;
            } else {
                const QCborValue config = answer.body.value(QStringLiteral("config"));
                // A missing or null value passes and counts as empty text. Other types are
                // refused: a config of 5 throws, since toString() would quietly turn it into an
                // empty string.
                if (!config.isUndefined() && !config.isNull() && !config.isString())
                    throw DecodingException(QStringLiteral("\"config\" is not a text"));
                const QString text = config.toString();
                if (!text.trimmed().isEmpty())
                    co_return ensurePersistentKeepalive(text);
            }
        } catch (const ApiException& e) {
            if (e.statusCode() == 402)
                throw ApiException(QStringLiteral("Нужна активная подписка"), 402);
            // Only an error whose body says provisioning joins the 202 path; others are rethrown
            // unchanged, which ends the loop at once.
            const bool provisioning = e.body()
                                      && e.body()->value(QStringLiteral("status"))
                                             == QLatin1String("provisioning");
            if (!provisioning)
                throw;
            provision = true;
        }
        if (provision) {
            co_await _lifetime.guard(_api.post(QStringLiteral("/vpn/provision")));
            co_await _lifetime.guard(_delay(provisionPause));
        }
    }
    // Reached once eight attempts have brought no text. If each asks for provisioning, the pauses
    // alone add up to 8 × 2 s = 16 s.
    throw ApiException(QStringLiteral("Канал создается..."));
}

}  // namespace vant
