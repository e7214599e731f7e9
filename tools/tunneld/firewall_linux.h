#pragma once

#include "firewall.h"

#include <memory>

struct nft_ctx;

namespace vant::tunneld {

// nftables through libnftables (no `nft` process per change): each operation is one batch,
// which the kernel applies whole or not at all.
class NftablesFirewall : public Firewall {
public:
    NftablesFirewall();
    ~NftablesFirewall() override;
    std::optional<QString> replace(const FirewallPlan& plan) override;
    std::optional<QString> remove() override;
    bool present() override;
    // The table as the kernel lists it; none when there is no table.
    std::optional<QString> listed();
    // Runs `commands` as one batch; the error output on failure.
    std::optional<QString> run(const QString& commands);

private:
    struct ContextDeleter {
        void operator()(nft_ctx* context) const;
    };
    std::unique_ptr<nft_ctx, ContextDeleter> _context;
};

}  // namespace vant::tunneld
