#pragma once

// The helper's operating-system specifics apart from the tunnel itself: who is on the other
// end of a local connection, and a safe home for the socket and the configuration files.

#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace vant::tunneld {

// Decides who may control the tunnel: root, the helper's own user and the members of one
// group (primary or supplementary group of the connecting process).
class PeerAuthorizer {
public:
    // `groupName` empty or unknown: no group is allowed.
    explicit PeerAuthorizer(const QString& groupName);
    // None when the peer on the connected socket `descriptor` may control the tunnel,
    // else the reason for the log (user and group ids only).
    std::optional<QString> refusal(qintptr descriptor) const;
    std::optional<unsigned> groupId() const { return _groupId; }
    const QString& groupName() const { return _groupName; }

private:
    QString _groupName;
    std::optional<unsigned> _groupId;
};

// The supplementary groups that the peer on the connected socket `descriptor` had when it
// connected; none when the system cannot tell (a peer is then refused, never let through).
std::optional<std::vector<unsigned>> peerGroups(qintptr descriptor);

// Makes `directory` if missing (mode `mode`) and checks that it belongs to the helper's
// user and is writable by nobody else. Answers an error text on failure.
std::optional<QString> prepareOwnDirectory(const QString& directory, unsigned mode);

// Gives the listening socket its final access: mode 0660 and the group, or 0600 without one.
std::optional<QString> restrictSocket(const QString& path, std::optional<unsigned> groupId);

// Every file the helper creates is for its own user only.
void restrictFileCreation();

// Every catchable signal that would end the process (terminatingSignals()) calls `handler`
// with the signal's number on the event loop (never inside the signal handler). SIGPIPE is
// ignored.
void handleSignals(std::function<void(int)> handler);
const std::vector<int>& terminatingSignals();

bool runningAsRoot();

}  // namespace vant::tunneld
