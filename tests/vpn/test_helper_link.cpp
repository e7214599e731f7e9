// The link to the tunnel helper against a stand-in helper on a thread of its own, which
// answers while the client's thread is busy elsewhere (at start-up: loading the shell): the
// request leaves when it is made, and the answer is taken in while the event loop handles
// what is pending, not after a wait (a frame drawn meanwhile).

#include "platform/tunnel_socket_channel.h"
#include "support/await.h"
#include "tunnelwire/tunnel_protocol.h"

#include <QCoreApplication>
#include <QJsonValue>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace vant;
using namespace std::chrono_literals;

namespace {

// Listens on `path` (bound at construction), takes one connection, reads one request line
// and answers it with `result`, all on its own thread; `answered` is set once the answer is
// written. Nothing of it runs on the test's event loop.
class ThreadedHelper {
public:
    ThreadedHelper(const QString& path, QJsonValue result) : _result(std::move(result))
    {
        _listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = path.toLocal8Bit();
        qstrncpy(address.sun_path, name.constData(), sizeof address.sun_path);
        _bound = _listener >= 0 && ::bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
                 && ::listen(_listener, 4) == 0;
        if (_bound)
            _thread = std::thread([this] { _serve(); });
    }

    ~ThreadedHelper()
    {
        // Ends a thread still waiting in accept() or read().
        if (_listener >= 0)
            ::shutdown(_listener, SHUT_RDWR);
        if (_peer >= 0)
            ::shutdown(_peer, SHUT_RDWR);
        if (_thread.joinable())
            _thread.join();
        if (_peer >= 0)
            ::close(_peer);
        if (_listener >= 0)
            ::close(_listener);
    }

    bool bound() const { return _bound; }
    // The request line read, once the answer is written; nothing when the request never came
    // within `bound` (a failure, not a timing).
    std::optional<QByteArray> waitAnswered(std::chrono::seconds bound)
    {
        auto answered = _answered.get_future();
        if (answered.wait_for(bound) != std::future_status::ready)
            return std::nullopt;
        return answered.get();
    }

private:
    void _serve()
    {
        const int peer = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
        _peer = peer;
        if (peer < 0)
            return;
        QByteArray line;
        char c = 0;
        while (::read(peer, &c, 1) == 1 && c != '\n')
            line.append(c);
        const tunnelwire::ParsedRequest parsed = tunnelwire::parseRequest(line);
        const QByteArray answer = tunnelwire::encodeResult(parsed.request.id, _result);
        if (::write(peer, answer.constData(), size_t(answer.size())) != answer.size())
            return;
        _answered.set_value(line);
    }

    QJsonValue _result;
    int _listener = -1;
    std::atomic_int _peer = -1;
    bool _bound = false;
    std::thread _thread;
    std::promise<QByteArray> _answered;
};

// Keeps what a call ended with.
QCoro::Task<void> callInto(TunnelHelperLink& link, QString method, bool& done, QVariant& result)
{
    result = co_await link.call(std::move(method), QVariant());
    done = true;
}

}  // namespace

class HelperLinkTest : public QObject {
    Q_OBJECT

private slots:
    void answerIsTakenWithoutAWait_data();
    void answerIsTakenWithoutAWait();
};

void HelperLinkTest::answerIsTakenWithoutAWait_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QJsonValue>("answer");
    QTest::addColumn<QVariant>("expected");

    QTest::newRow("initialize") << "initialize" << QJsonValue() << QVariant();
    QTest::newRow("stage") << "stage" << QJsonValue(QStringLiteral("connected")) << QVariant(QStringLiteral("connected"));
}

void HelperLinkTest::answerIsTakenWithoutAWait()
{
    QFETCH(QString, method);
    QFETCH(QJsonValue, answer);
    QFETCH(QVariant, expected);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("tunneld.sock"));
    ThreadedHelper helper(path, answer);
    QVERIFY(helper.bound());
    TunnelHelperLink link(path);

    bool done = false;
    QVariant result;
    auto call = callInto(link, method, done, result);

    // No turn of the event loop yet: the request is on its way all the same, and the helper
    // has answered it (a request left in the link's buffer would never reach it).
    const std::optional<QByteArray> request = helper.waitAnswered(10s);
    QVERIFY2(request, "the request did not leave before the event loop ran");
    QCOMPARE(tunnelwire::parseRequest(*request).request.method, method);
    QVERIFY(!done);

    // The answer is there already: the event loop takes it in while it handles what is
    // pending, without waiting for anything (these turns never block, and no timer is due),
    // so nothing drawn or built meanwhile can come before it. (The socket needs a turn to
    // take it from the system and one to hand it on.)
    constexpr int pendingTurns = 2;
    for (int turn = 0; turn < pendingTurns && !done; ++turn)
        QCoreApplication::processEvents();
    QVERIFY(done);
    QCOMPARE(result, expected);
}

QTEST_GUILESS_MAIN(HelperLinkTest)
#include "test_helper_link.moc"
