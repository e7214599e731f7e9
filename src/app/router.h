#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace vant {

// The path part of a location: everything before a query ("?") or fragment ("#").
QString locationPath(const QString& location);

// A small path router: one current location, no back stack. Every navigation and every
// refresh runs the redirect hook on the requested location's path; a path the hook answers
// is navigated to and evaluated again, up to `redirectLimit` redirects in a row.
class Router : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString location READ location NOTIFY locationChanged)
    Q_PROPERTY(QString path READ path NOTIFY locationChanged)

public:
    // Answers the path to go to instead, or nothing to stay.
    using Redirect = std::function<std::optional<QString>(const QString& path)>;

    Router(QStringList routes, Redirect redirect, QString initialLocation, int redirectLimit = 5,
           QObject* parent = nullptr);

    QString location() const { return _location; }
    QString path() const { return locationPath(_location); }

    // Replaces the current location with `location` (after the redirect hook).
    Q_INVOKABLE void go(const QString& location);

public slots:
    // Evaluates the redirect hook again for the current location.
    void refresh();

signals:
    void locationChanged();
    // A navigation that ended nowhere: an unknown route, or more redirects than the limit.
    // The current location stays.
    void navigationFailed(const QString& location, const QString& reason);

private:
    void _navigate(const QString& location);

    QStringList _routes;
    Redirect _redirect;
    int _redirectLimit;
    QString _location;
};

}  // namespace vant
