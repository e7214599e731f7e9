/*
 * Runs nftables commands inside the process through libnftables, using one context kept for the
 * object's lifetime. replace() and remove() render their rules as text and pass it to run(), which
 * turns a failure into an error text; present() lists the table and looks just at whether that
 * worked.
 */
#include "firewall_linux.h"

#include <nftables/libnftables.h>

namespace vant::tunneld {

using namespace Qt::Literals::StringLiterals;

void NftablesFirewall::ContextDeleter::operator()(nft_ctx* context) const
{
    nft_ctx_free(context);
}

NftablesFirewall::NftablesFirewall() : _context(nft_ctx_new(NFT_CTX_DEFAULT))
{
    // Creating the context can fail. The object still exists then, run() reports an error and
    // listed() returns no value.
    if (_context) {
        // Output and errors into buffers of the context: nothing goes to the helper's stdout.
        nft_ctx_buffer_output(_context.get());
        nft_ctx_buffer_error(_context.get());
    }
}

NftablesFirewall::~NftablesFirewall() = default;

std::optional<QString> NftablesFirewall::run(const QString& commands)
{
    if (!_context)
        return u"nftables could not be opened"_s;
    const auto batch = commands.toUtf8();
    const int result = nft_run_cmd_from_buffer(_context.get(), batch.constData());
    // Read after a success as well, because reading also empties the buffer and old messages would
    // otherwise mix with the next command's.
    const auto errors = QString::fromUtf8(nft_ctx_get_error_buffer(_context.get())).trimmed();
    if (result != 0)
        return errors.isEmpty() ? u"nftables refused the rules"_s : errors;
    return std::nullopt;
}

std::optional<QString> NftablesFirewall::replace(const FirewallPlan& plan)
{
    return run(renderFirewallReplace(plan));
}

std::optional<QString> NftablesFirewall::remove()
{
    return run(renderFirewallRemove());
}

std::optional<QString> NftablesFirewall::listed()
{
    if (!_context)
        return std::nullopt;
    const auto command = u"list table %1 %2"_s.arg(QLatin1String(firewallTableFamily), QLatin1String(firewallTableName))
                             .toUtf8();
    const int result = nft_run_cmd_from_buffer(_context.get(), command.constData());
    const auto output = QString::fromUtf8(nft_ctx_get_output_buffer(_context.get()));
    nft_ctx_get_error_buffer(_context.get());  // drops the "no such table" text
    // A missing table and a failed query give the same result, so present() is false for both.
    if (result != 0)
        return std::nullopt;
    return output;
}

bool NftablesFirewall::present()
{
    return listed().has_value();
}

std::unique_ptr<Firewall> makeSystemFirewall()
{
    return std::make_unique<NftablesFirewall>();
}

}  // namespace vant::tunneld
