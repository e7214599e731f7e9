#include "system_access.h"

#include <QTest>

#include <algorithm>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vant::tunneld;

// Who the helper lets control the tunnel: the supplementary groups of the peer on its socket,
// read from the kernel, and a refusal whenever they cannot be read.
class SystemAccessTest : public QObject {
    Q_OBJECT
private slots:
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
    const auto* rootGroup = ::getgrgid(0);
    QVERIFY(rootGroup);
    QVERIFY(PeerAuthorizer(QString::fromLocal8Bit(rootGroup->gr_name)).refusal(descriptor).has_value());
    if (kind == 0) {
        ::close(ends[0]);
        ::close(ends[1]);
    }
}

QTEST_GUILESS_MAIN(SystemAccessTest)
#include "system_access_test.moc"
