#pragma once

// Who is on the other end of a connection to the helper, as the system told the listening
// endpoint when the peer connected, and which of them may control the tunnel. Accounts and
// groups are the system's own ids kept as text (a number on one system, a security identifier
// on another): the helper only compares them and names them in its log.

#include <QString>
#include <QStringList>

#include <optional>

namespace vant::tunneld {

struct PeerIdentity {
    // The peer's account; empty when the system could not tell (the peer is turned away).
    QString user;
    // The system's administrator account: never turned away for want of room.
    bool administrator = false;
    // The account the helper itself runs under.
    bool helperAccount = false;
    // The peer's primary group, and its other groups: none when the system could not tell
    // (a peer that needs a group is then refused, never let through).
    QString primaryGroup;
    std::optional<QStringList> groups;

    bool known() const { return !user.isEmpty(); }
};

// Decides who may control the tunnel: the administrator, the helper's own account and the
// members of one group (primary or other group of the peer).
class PeerAuthorizer {
public:
    // `groupName` empty or unknown to the system: no group is allowed.
    explicit PeerAuthorizer(const QString& groupName);
    // A group the caller has looked up already (`groupId` none: no group is allowed).
    PeerAuthorizer(QString groupName, std::optional<QString> groupId);
    // None when `peer` may control the tunnel, else the reason for the log (ids only).
    std::optional<QString> refusal(const PeerIdentity& peer) const;
    const std::optional<QString>& groupId() const { return _groupId; }
    const QString& groupName() const { return _groupName; }

private:
    QString _groupName;
    std::optional<QString> _groupId;
};

}  // namespace vant::tunneld
