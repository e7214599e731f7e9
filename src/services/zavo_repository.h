#pragma once

#include "core/api/api_client.h"
#include "models/auth_response.h"
#include "models/subscription.h"
#include "utils/delay.h"
#include "utils/lifetime.h"

#include <QCoro/QCoroTask>
#include <QString>

namespace vant {

// One operation per backend endpoint, over the ApiClient.
class ZavoRepository {
public:
    explicit ZavoRepository(ApiClient& api, Delay delay = timerDelay());
    // Operations still waiting (on the backend or a provisioning pause) end here.
    ~ZavoRepository();
    ZavoRepository(const ZavoRepository&) = delete;
    ZavoRepository& operator=(const ZavoRepository&) = delete;

    QCoro::Task<AuthResponse> login(QString login, QString password);
    QCoro::Task<AuthResponse> registerAccount(QString login, QString password);
    QCoro::Task<SubscriptionInfo> getSubscription();
    // Asks for a payment, then answers the subscription as it is right after.
    QCoro::Task<SubscriptionInfo> createPayment();
    QCoro::Task<void> cancelAutoRenew();
    QCoro::Task<void> enableVpnSession();
    QCoro::Task<void> disableVpnSession();
    // The tunnel configuration text with the keep-alive line forced in, asking the backend
    // to provision one while it is not ready (up to 8 attempts, 2 s apart).
    QCoro::Task<QString> fetchVpnConfig();

private:
    QCoro::Task<AuthResponse> _authenticate(QString path, QString login, QString password);

    ApiClient& _api;
    Delay _delay;
    Lifetime _lifetime;
};

}  // namespace vant
