/*
 * Looks the allowed group's name up once, at construction, then judges each peer by comparing ids
 * alone, so a group created later goes unnoticed.
 */
#include "peer_identity.h"

#include "system_access.h"

namespace vant::tunneld {

PeerAuthorizer::PeerAuthorizer(const QString& groupName)
    : PeerAuthorizer(groupName, groupName.isEmpty() ? std::nullopt : groupIdOf(groupName))
{
}

PeerAuthorizer::PeerAuthorizer(QString groupName, std::optional<QString> groupId)
    : _groupName(std::move(groupName)), _groupId(std::move(groupId))
{
}

std::optional<QString> PeerAuthorizer::refusal(const PeerIdentity& peer) const
{
    if (!peer.known())
        return QStringLiteral("peer credentials unavailable");
    // Comes before the group checks, so these two pass even when no group was found.
    if (peer.administrator || peer.helperAccount)
        return std::nullopt;
    if (_groupId) {
        if (peer.primaryGroup == *_groupId)
            return std::nullopt;
        // Only matters once the primary group differs: with "985" allowed, primary "985" passes
        // even if the other groups are unknown.
        if (!peer.groups)
            return QStringLiteral("user %1: supplementary groups unavailable").arg(peer.user);
        if (peer.groups->contains(*_groupId))
            return std::nullopt;
    }
    return QStringLiteral("user %1 group %2 is neither an administrator nor in the allowed group").arg(peer.user, peer.primaryGroup);
}

}  // namespace vant::tunneld
