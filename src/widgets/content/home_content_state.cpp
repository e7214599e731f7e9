/*
 * Turns the controller's login, subscription and tunnel state into the texts and flags that the
 * home pane binds to. Nothing is cached here: the getters ask the controller afresh on each read,
 * and fall back to a disconnected look without a subscription while there is no controller. A
 * subscription that failed to load is kept apart from an inactive one, in both the chip and the
 * card.
 */
#include "widgets/content/home_content_state.h"

#include "models/subscription.h"
#include "providers/app_controller.h"

#include <QLocale>

namespace vant {

HomeContentState::HomeContentState(QObject* parent) : ScreenState(parent) {}

QString HomeContentState::loginLine() const
{
    return controller() ? controller()->userLogin().toUpper() : QString();
}

bool HomeContentState::active() const
{
    return controller() && controller()->subscriptionActive();
}

bool HomeContentState::connected() const
{
    return controller() && controller()->vpnState() == VpnConnectionState::connected;
}

bool HomeContentState::subscriptionUnknown() const
{
    return controller() && controller()->subscriptionUnknown();
}

void HomeContentState::retrySubscription()
{
    if (controller())
        controller()->refetchSubscription();
}

QString HomeContentState::unknownSubscriptionText()
{
    return QStringLiteral("Не удалось загрузить подписку");
}

QString HomeContentState::chipLabelFor(bool active, VpnConnectionState state, bool unknown)
{
    // Not known to be inactive: the chip does not say so, but a verified tunnel still shows.
    if (unknown && state != VpnConnectionState::connected)
        return QStringLiteral("Subscription unknown");
    // With active false, unknown true and a connected tunnel, both guards let the call through and
    // the switch gives "Protected"; with unknown false the same tunnel gives "No subscription".
    if (!active && !unknown)
        return QStringLiteral("No subscription");
    switch (state) {
    case VpnConnectionState::disconnected: return QStringLiteral("Ready to connect");
    case VpnConnectionState::connecting: return QStringLiteral("Connecting");
    case VpnConnectionState::connected: return QStringLiteral("Protected");
    case VpnConnectionState::disconnecting: return QStringLiteral("Disconnecting");
    case VpnConnectionState::error: return QStringLiteral("Error");
    }
    return QString();
}

QString HomeContentState::chipLabel() const
{
    const auto state = controller() ? controller()->vpnState() : VpnConnectionState::disconnected;
    return chipLabelFor(active(), state, subscriptionUnknown());
}

QString HomeContentState::caption() const
{
    return connected() ? QStringLiteral("ENCRYPTED · SPLIT-TUNNEL") : QStringLiteral("SHADOW NETWORK");
}

std::optional<QString> HomeContentState::validityLabel() const
{
    // The order matters: each test guards the dereference in the next one.
    if (!controller() || !controller()->subscription() || !controller()->subscription()->endsAt)
        return std::nullopt;
    return QStringLiteral("до ") + formatDate(*controller()->subscription()->endsAt);
}

std::optional<QString> HomeContentState::priceLabel() const
{
    if (!controller() || !controller()->hasPrice())
        return std::nullopt;
    return planPriceText();
}

QString HomeContentState::cardSubtitle() const
{
    // Active comes first, so a running subscription without an end date reads "Активна" and never
    // falls through to a price.
    if (active())
        return validityLabel().value_or(QStringLiteral("Активна"));
    if (subscriptionUnknown())
        return unknownSubscriptionText();
    return priceLabel().value_or(planPriceText());
}

QString HomeContentState::formatDate(const QDateTime& moment)
{
    // Converting to local time can move the day: 22:30 UTC on 5 March reads as 6.03 at UTC+3.
    return QLocale::c().toString(moment.toLocalTime(), QStringLiteral("d.MM.yyyy"));
}

}  // namespace vant
