// The exchange with wireguard-go's control socket against a fake control socket: one that is
// bound before it listens (as wireguard-go's is for a moment after it starts), one that answers
// slowly, one that closes in the middle of its answer, one that never listens. A whole answer
// is had whenever the socket comes to answer within the limit; a peer that closes ends the
// exchange at once, without reading a closed socket over and over.

#include "wireguard_uapi.h"
#include "support/await.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace vant::tunneld;
using namespace std::chrono_literals;
using vant::test::awaitTask;

namespace {

const QByteArray fullAnswer = "last_handshake_time_sec=1\nlast_handshake_time_nsec=0\nrx_bytes=5\nerrno=0\n\n";

// How the fake control socket behaves.
enum class Behaviour {
    answers,
    listensLate,
    answersSlowly,
    closesMidAnswer,
    closesUnanswered,
    closesListener,
    closesAtOnce,
    neverListens
};

// A control socket bound at `path`; it listens (now or later) and answers per `behaviour`.
class FakeControl : public QObject {
public:
    FakeControl(const QString& path, Behaviour behaviour) : _behaviour(behaviour)
    {
        _descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const auto encoded = QFile::encodeName(path);
        std::memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()));
        _bound = _descriptor >= 0 && ::bind(_descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (behaviour == Behaviour::listensLate)
            QTimer::singleShot(150ms, this, [this] { _listen(); });
        else if (behaviour != Behaviour::neverListens)
            _listen();
    }
    ~FakeControl() override
    {
        if (!_server.isListening() && _descriptor >= 0)
            ::close(_descriptor);
    }
    bool bound() const { return _bound; }
    QByteArray received() const { return _received; }

private:
    void _listen()
    {
        ::listen(_descriptor, 4);
        _server.listen(qintptr(_descriptor));
        QObject::connect(&_server, &QLocalServer::newConnection, this, [this] {
            QPointer<QLocalSocket> peer = _server.nextPendingConnection();
            if (_behaviour == Behaviour::closesAtOnce) {
                peer->abort();
                return;
            }
            QObject::connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
                _received += peer->readAll();
                if (_received.endsWith("\n\n"))
                    _answer(peer);
            });
        });
    }
    void _answer(const QPointer<QLocalSocket>& peer)
    {
        const auto half = fullAnswer.left(fullAnswer.size() / 2);
        switch (_behaviour) {
        case Behaviour::closesMidAnswer:
            peer->write(half);
            peer->flush();
            peer->disconnectFromServer();
            break;
        case Behaviour::closesUnanswered:
            peer->abort();
            break;
        case Behaviour::closesListener:
            // Ends as wireguard-go does when its interface goes: the listener first, then
            // the connection that waits.
            _server.close();
            peer->abort();
            break;
        case Behaviour::answersSlowly:
            peer->write(half);
            QTimer::singleShot(200ms, peer, [peer] { peer->write(fullAnswer.mid(fullAnswer.size() / 2)); });
            break;
        default:
            peer->write(fullAnswer);
        }
    }

    Behaviour _behaviour;
    int _descriptor = -1;
    bool _bound = false;
    QLocalServer _server;
    QByteArray _received;
};

int unreadableDeviceWarnings = 0;
QtMessageHandler previousHandler = nullptr;

void countWarnings(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (message.contains(QLatin1String("device not open")))
        ++unreadableDeviceWarnings;
    else if (previousHandler)
        previousHandler(type, context, message);
}

}  // namespace

Q_DECLARE_METATYPE(Behaviour)

class TunnelControlSocketTest : public QObject {
    Q_OBJECT
    QTemporaryDir _dir;

private slots:
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        previousHandler = qInstallMessageHandler(countWarnings);
    }

    void exchange_data()
    {
        QTest::addColumn<Behaviour>("behaviour");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("answers at once") << Behaviour::answers << fullAnswer;
        // The socket file exists while wireguard-go has not listened yet: the connect is
        // refused and tried again.
        QTest::newRow("bound, listens later") << Behaviour::listensLate << fullAnswer;
        QTest::newRow("answers slowly") << Behaviour::answersSlowly << fullAnswer;
        // wireguard-go ends (its interface deleted by a stop) while it answers.
        QTest::newRow("closes in the middle of its answer") << Behaviour::closesMidAnswer << QByteArray();
        QTest::newRow("closes without answering") << Behaviour::closesUnanswered << QByteArray();
        QTest::newRow("closes its listener and the connection") << Behaviour::closesListener << QByteArray();
        QTest::newRow("closes the connection as soon as it comes") << Behaviour::closesAtOnce << QByteArray();
        // A socket file left by a wireguard-go that was killed.
        QTest::newRow("bound, never listens") << Behaviour::neverListens << QByteArray();
    }
    void exchange()
    {
        QFETCH(Behaviour, behaviour);
        QFETCH(QByteArray, expected);
        const auto path = _dir.filePath(QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'))
                                            .left(40) + QStringLiteral(".sock"));
        FakeControl control(path, behaviour);
        QVERIFY(control.bound());
        unreadableDeviceWarnings = 0;
        const auto limit = behaviour == Behaviour::neverListens ? 300ms : 5000ms;
        const auto answer = awaitTask(controlExchange(path, "get=1\n\n", limit), 10s);
        // A closed socket is never read again and again.
        QCOMPARE(unreadableDeviceWarnings, 0);
        QCOMPARE(answer, expected);
        if (behaviour != Behaviour::neverListens && behaviour != Behaviour::closesAtOnce)
            QCOMPARE(control.received(), QByteArray("get=1\n\n"));
    }

    // No socket file at all: nothing to wait for beyond the limit, and no answer.
    void noSocketFile()
    {
        const auto answer = awaitTask(controlExchange(_dir.filePath(QStringLiteral("absent.sock")), "get=1\n\n", 200ms), 10s);
        QVERIFY(answer.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TunnelControlSocketTest)
#include "tunnel_control_socket_test.moc"
