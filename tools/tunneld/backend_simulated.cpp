#include "backend_simulated.h"

#include <QDeadlineTimer>

namespace vant::tunneld {

using namespace Qt::Literals::StringLiterals;

namespace {
qint64 nowMs()
{
    return QDeadlineTimer::current().deadline();
}
}  // namespace

SimulatedBackend::SimulatedBackend(std::chrono::milliseconds handshakeAfter)
    : _handshakeAfter(handshakeAfter)
{
}

QString SimulatedBackend::name() const
{
    return u"simulated"_s;
}

QCoro::Task<void> SimulatedBackend::up(QString interfaceName, TunnelConfig)
{
    _upSince.insert(interfaceName, nowMs());
    co_return;
}

QCoro::Task<void> SimulatedBackend::down(QString interfaceName)
{
    _upSince.remove(interfaceName);
    co_return;
}

QCoro::Task<LinkState> SimulatedBackend::probe(QString interfaceName)
{
    const auto since = _upSince.find(interfaceName);
    if (since == _upSince.end())
        co_return LinkState::absent;
    co_return nowMs() - *since >= _handshakeAfter.count() ? LinkState::handshaken : LinkState::waitingForHandshake;
}

}  // namespace vant::tunneld
