#pragma once

#include "firewall_rules.h"

#include <QString>

#include <memory>
#include <optional>

namespace vant::tunneld {

// The helper's firewall: one table of its own, replaced whole or removed in one transaction.
// The Linux one drives nftables; another system would implement the same three operations.
class Firewall {
public:
    virtual ~Firewall() = default;
    // Replaces the table with the rules of `plan`. An error text (for the log) on failure, and
    // then the table is as it was.
    virtual std::optional<QString> replace(const FirewallPlan& plan) = 0;
    // Removes the table; no table is no error.
    virtual std::optional<QString> remove() = 0;
    // Whether the table is there now.
    virtual bool present() = 0;
};

// The system's own firewall (nftables on Linux).
std::unique_ptr<Firewall> makeSystemFirewall();

}  // namespace vant::tunneld
