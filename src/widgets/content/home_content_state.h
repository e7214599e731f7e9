#pragma once

#include "screens/state/screen_state.h"
#include "services/vpn_service.h"

#include <QDateTime>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace vant {

// What the home pane shows, derived from the controller on every notification.
class HomeContentState : public vant::ScreenState {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString loginLine READ loginLine NOTIFY changed)
    Q_PROPERTY(bool active READ active NOTIFY changed)
    Q_PROPERTY(bool connected READ connected NOTIFY changed)
    Q_PROPERTY(QString chipLabel READ chipLabel NOTIFY changed)
    Q_PROPERTY(bool chipLive READ chipLive NOTIFY changed)
    Q_PROPERTY(QString caption READ caption NOTIFY changed)
    Q_PROPERTY(QString cardSubtitle READ cardSubtitle NOTIFY changed)
    Q_PROPERTY(bool subscriptionUnknown READ subscriptionUnknown NOTIFY changed)

public:
    explicit HomeContentState(QObject* parent = nullptr);

    QString loginLine() const;
    bool active() const;
    bool connected() const;
    // The status chip's label (shown in capitals) and whether its dot is lit.
    QString chipLabel() const;
    bool chipLive() const { return connected(); }
    QString caption() const;
    // The subscription card's subtitle.
    QString cardSubtitle() const;
    // Signed in and the subscription could not be loaded: the card offers a retry, not BUY.
    bool subscriptionUnknown() const;
    // The card's retry.
    Q_INVOKABLE void retrySubscription();

    // "до " + the end date, when the subscription has one.
    std::optional<QString> validityLabel() const;
    // The fixed plan price, when the subscription carries a price object.
    std::optional<QString> priceLabel() const;

    // The local date of `moment` as "d.MM.yyyy", in ASCII digits.
    static QString formatDate(const QDateTime& moment);
    static QString chipLabelFor(bool active, VpnConnectionState state, bool unknown = false);
    static QString unknownSubscriptionText();
};

}  // namespace vant
