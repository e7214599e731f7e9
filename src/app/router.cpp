/*
 * Follows the redirect hook from a requested location to a final one and keeps that as current
 * only if its path is a listed route.
 */
#include "app/router.h"

namespace vant {

QString locationPath(const QString& location)
{
    qsizetype end = location.size();
    // The earlier mark wins: in "/home#a?b", "#" is at 5 and "?" at 7, so "/home" is left.
    for (QChar stop : {QLatin1Char('?'), QLatin1Char('#')}) {
        const qsizetype at = location.indexOf(stop);
        if (at >= 0 && at < end)
            end = at;
    }
    return location.left(end);
}

Router::Router(QStringList routes, Redirect redirect, QString initialLocation, int redirectLimit,
               QObject* parent)
    : QObject(parent),
      _routes(std::move(routes)),
      _redirect(std::move(redirect)),
      _redirectLimit(redirectLimit),
      _location(std::move(initialLocation))
{
    // The initial location goes through the hook like any other navigation.
    _navigate(_location);
}

void Router::go(const QString& location) { _navigate(location); }

void Router::refresh() { _navigate(_location); }

void Router::_navigate(const QString& requested)
{
    QString target = requested;
    int redirects = 0;
    while (true) {
        const std::optional<QString> next = _redirect ? _redirect(locationPath(target)) : std::nullopt;
        // The whole target is compared, so the answer "/auth" to "/auth?x=1" is a redirect and
        // drops the query.
        if (!next || *next == target)
            break;
        // With a limit of 5, the fifth redirect is still followed and the sixth fails.
        if (++redirects > _redirectLimit) {
            emit navigationFailed(requested, QStringLiteral("too many redirects"));
            return;
        }
        target = *next;
    }
    // Only the final target is checked, so a redirect can start from an unlisted path such as
    // "/splash".
    if (!_routes.contains(locationPath(target))) {
        emit navigationFailed(requested, QStringLiteral("no such route"));
        return;
    }
    if (target != _location) {
        // From the constructor and refresh(), `requested` refers to `_location` itself, so it must
        // not be read as the old request after this.
        _location = target;
        emit locationChanged();
    }
}

}  // namespace vant
