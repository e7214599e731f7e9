#pragma once

#include "firewall.h"
#include "firewall_rules.h"

#include <QString>

#include <memory>
#include <optional>

namespace vant::tunneld {

// The helper's held protection: the firewall table of the tunnel the user asked for, and the
// intent behind it, persisted in the state directory ("protection.json", written whole), so
// that the next helper (after a crash, a kill, a service restart) finds and keeps both.
// The intent holds the rules' inputs only (interface, endpoints, DNS, ranges), never a key.
//
// Order: the intent is written before the table goes in, and removed before the table goes,
// so that a helper that dies in between leaves either both, or a table without intent, which
// the next helper removes when it starts.
class Protection {
public:
    Protection(std::unique_ptr<Firewall> firewall, QString stateDirectory);

    // Persists the intent, then replaces the table. An error text (for the log) on failure;
    // then the intent is as it was.
    std::optional<QString> hold(const FirewallPlan& plan);
    // Removes the intent, then the table.
    std::optional<QString> release();
    // At start: an intent left by an earlier helper puts its table in again (whole) and is
    // answered; a table without intent is removed.
    std::optional<FirewallPlan> adopt();

    // The plan held now, if any.
    const std::optional<FirewallPlan>& held() const { return _held; }
    QString intentPath() const;

private:
    std::unique_ptr<Firewall> _firewall;
    QString _stateDirectory;
    std::optional<FirewallPlan> _held;
};

// The intent's file text and back; none for a text that is not one.
QByteArray encodeIntent(const FirewallPlan& plan);
std::optional<FirewallPlan> decodeIntent(const QByteArray& text);

}  // namespace vant::tunneld
