#include "peer_identity.h"
#include "socket_endpoint_linux.h"

#include <QTest>

#include <algorithm>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vant::tunneld;

Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(vant::tunneld::PeerIdentity)

// Who the helper lets control the tunnel: the peer's identity as the authorizer weighs it, the
// supplementary groups of the peer on its socket, read from the kernel, and a refusal whenever
// they cannot be read.
class SystemAccessTest : public QObject {
    Q_OBJECT
private slots:
    void authorizerWeighsTheIdentity_data();
    void authorizerWeighsTheIdentity();
    void identityOfAConnectedPeer();
    void peerGroupsOfAConnectedPeer_data();
    void peerGroupsOfAConnectedPeer();
    void noGroupsWhereTheSystemCannotTell_data();
    void noGroupsWhereTheSystemCannotTell();
};

namespace {

// A peer that connects to a listening socket from a child process in `groups` (root only),
// and the accepted end. The child waits until the test ends.
struct ConnectedPeer {
    int listener = -1;
    int accepted = -1;
    pid_t child = -1;

    explicit ConnectedPeer(const std::vector<gid_t>& groups)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // An abstract name: nothing on the file system.
        const QByteArray name = "vant-system-access-test-" + QByteArray::number(::getpid());
        std::copy(name.begin(), name.end(), address.sun_path + 1);
        const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0
            || ::listen(listener, 1) != 0)
            return;
        child = ::fork();
        if (child == 0) {
            if (::setgroups(groups.size(), groups.data()) != 0)
                ::_exit(2);
            const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&address), length) != 0)
                ::_exit(3);
            ::pause();
            ::_exit(0);
        }
        accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
    ~ConnectedPeer()
    {
        if (child > 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
        if (accepted >= 0)
            ::close(accepted);
        if (listener >= 0)
            ::close(listener);
    }
};

std::vector<gid_t> groupRange(gid_t first, int count)
{
    std::vector<gid_t> groups;
    for (int i = 0; i < count; ++i)
        groups.push_back(first + gid_t(i));
    return groups;
}

}  // namespace

void SystemAccessTest::authorizerWeighsTheIdentity_data()
{
    QTest::addColumn<PeerIdentity>("peer");
    QTest::addColumn<std::optional<QString>>("groupId");
    QTest::addColumn<bool>("allowed");

    const auto user = [](const QString& primary, std::optional<QStringList> groups) {
        PeerIdentity peer;
        peer.user = QStringLiteral("1000");
        peer.primaryGroup = primary;
        peer.groups = std::move(groups);
        return peer;
    };
    const std::optional<QString> vant = QStringLiteral("977");
    PeerIdentity administrator = user(QStringLiteral("0"), std::nullopt);
    administrator.user = QStringLiteral("0");
    administrator.administrator = true;
    PeerIdentity helperAccount = user(QStringLiteral("1000"), std::nullopt);
    helperAccount.helperAccount = true;

    QTest::newRow("administrator, groups unknown") << administrator << vant << true;
    QTest::newRow("the helper's own account, no group allowed") << helperAccount << std::optional<QString>() << true;
    QTest::newRow("member by primary group") << user(QStringLiteral("977"), QStringList{}) << vant << true;
    QTest::newRow("member by another group") << user(QStringLiteral("1000"), QStringList{"24", "977"}) << vant << true;
    QTest::newRow("not a member") << user(QStringLiteral("1000"), QStringList{"24", "27"}) << vant << false;
    QTest::newRow("groups unknown") << user(QStringLiteral("1000"), std::nullopt) << vant << false;
    QTest::newRow("no group allowed") << user(QStringLiteral("977"), QStringList{"977"}) << std::optional<QString>()
                                      << false;
    // An unknown peer with fields that would let it through otherwise: unknown is refused.
    PeerIdentity unknown = user(QStringLiteral("977"), QStringList{"977"});
    unknown.user.clear();
    QTest::newRow("unknown peer") << unknown << vant << false;
}

void SystemAccessTest::authorizerWeighsTheIdentity()
{
    QFETCH(PeerIdentity, peer);
    QFETCH(std::optional<QString>, groupId);
    QFETCH(bool, allowed);
    const auto refusal = PeerAuthorizer(QStringLiteral("vant"), groupId).refusal(peer);
    QCOMPARE(!refusal.has_value(), allowed);
    // The reason names ids only, never anything else of the peer.
    if (refusal)
        QVERIFY2(refusal->startsWith(QLatin1String("user ")) || refusal->startsWith(QLatin1String("peer ")),
                 qPrintable(*refusal));
}

// The Linux endpoint's view of a peer: this process on both ends is the helper's own account,
// in its own primary group, and the kernel tells its other groups.
void SystemAccessTest::identityOfAConnectedPeer()
{
    int ends[2] = {-1, -1};
    QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const auto peer = peerIdentity(ends[0]);
    ::close(ends[0]);
    ::close(ends[1]);
    QCOMPARE(peer.user, QString::number(::geteuid()));
    QCOMPARE(peer.administrator, ::geteuid() == 0);
    QVERIFY(peer.helperAccount);
    QCOMPARE(peer.primaryGroup, QString::number(::getegid()));
    QVERIFY(peer.groups.has_value());
    std::vector<gid_t> own(size_t(::getgroups(0, nullptr)));
    QCOMPARE(::getgroups(int(own.size()), own.data()), int(own.size()));
    QStringList expected;
    for (const auto group : own)
        expected.append(QString::number(group));
    auto read = *peer.groups;
    read.sort();
    expected.sort();
    QCOMPARE(read, expected);
}

void SystemAccessTest::peerGroupsOfAConnectedPeer_data()
{
    QTest::addColumn<int>("count");
    QTest::newRow("no supplementary group") << 0;
    QTest::newRow("a few") << 3;
    QTest::newRow("more than the first read has room for") << 200;
}

void SystemAccessTest::peerGroupsOfAConnectedPeer()
{
    if (::geteuid() != 0)
        QSKIP("setting a peer's supplementary groups needs root");
    QFETCH(int, count);
    const auto groups = groupRange(40000, count);
    ConnectedPeer peer(groups);
    QVERIFY(peer.accepted >= 0);

    const auto read = peerGroups(peer.accepted);
    QVERIFY(read.has_value());
    std::vector<unsigned> sorted = *read;
    std::sort(sorted.begin(), sorted.end());
    QCOMPARE(sorted, std::vector<unsigned>(groups.begin(), groups.end()));
}

void SystemAccessTest::noGroupsWhereTheSystemCannotTell_data()
{
    QTest::addColumn<int>("kind");
    QTest::newRow("a pipe (not a socket)") << 0;
    QTest::newRow("a closed descriptor") << 1;
}

// A descriptor whose peer cannot be read gives no group list (never an empty or made-up one),
// and the authorizer refuses it, also for the group whose id is 0.
void SystemAccessTest::noGroupsWhereTheSystemCannotTell()
{
    QFETCH(int, kind);
    int ends[2] = {-1, -1};
    QCOMPARE(::pipe(ends), 0);
    int descriptor = ends[0];
    if (kind == 1) {
        ::close(ends[0]);
        ::close(ends[1]);
    }
    QVERIFY(!peerGroups(descriptor).has_value());
    const auto peer = peerIdentity(descriptor);
    QVERIFY(!peer.known());
    QVERIFY(!peer.groups.has_value());
    const auto* rootGroup = ::getgrgid(0);
    QVERIFY(rootGroup);
    QVERIFY(PeerAuthorizer(QString::fromLocal8Bit(rootGroup->gr_name)).refusal(peer).has_value());
    if (kind == 0) {
        ::close(ends[0]);
        ::close(ends[1]);
    }
}

QTEST_GUILESS_MAIN(SystemAccessTest)
#include "system_access_test.moc"
