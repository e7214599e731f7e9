/*
 * Plays both tunnel channels from scripts set up by a test. A call is recorded, shown to the hook,
 * kept waiting while its method is held, given one turn of the event loop unless replies are
 * immediate, and only then matched with a failure or a scripted value. Stage events take a
 * separate path, straight from emitStage to the current listener.
 */
#include "support/fake_tunnel.h"

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>

#include <chrono>

namespace vant::test {

FakeTunnel::Reply FakeTunnel::Reply::failure(const QString& code, const QString& message)
{
    Reply reply{QVariant()};
    reply.error.emplace(code, message);
    return reply;
}

std::shared_ptr<FakeTunnel> FakeTunnel::create() { return std::make_shared<FakeTunnel>(); }

FakeTunnel::FakeTunnel() = default;
FakeTunnel::~FakeTunnel() = default;

TunnelChannels FakeTunnel::channels()
{
    // Both channel pointers share ownership of the whole fake, so either one keeps it alive.
    // shared_from_this needs an existing shared_ptr owner, so the fake must come from create() and
    // not live on the stack.
    auto self = shared_from_this();
    return TunnelChannels{std::shared_ptr<TunnelControlChannel>(self, static_cast<TunnelControlChannel*>(this)),
                          std::shared_ptr<TunnelStageChannel>(self, static_cast<TunnelStageChannel*>(this))};
}

TunnelPlugin FakeTunnel::plugin() { return TunnelPlugin(channels()); }

void FakeTunnel::script(const QString& method, QList<Reply> replies) { _scripts[method] = std::move(replies); }

void FakeTunnel::failOnce(const QString& method, PlatformException error)
{
    _onceFailures[method].append(std::move(error));
}

void FakeTunnel::failAlways(const QString& method, PlatformException error)
{
    _alwaysFailures.insert(method, std::move(error));
}

// Also drops failures still queued by failOnce; the script stays and answers from then on.
void FakeTunnel::stopFailing(const QString& method)
{
    _alwaysFailures.remove(method);
    _onceFailures.remove(method);
}

PlatformException FakeTunnel::defaultError()
{
    return PlatformException(QStringLiteral("test_error"), QStringLiteral("scripted failure"));
}

void FakeTunnel::onCall(std::function<void(const Call&)> hook) { _hook = std::move(hook); }

void FakeTunnel::setImmediateReplies(bool immediate) { _immediate = immediate; }

void FakeTunnel::hold(const QString& method) { _held.insert(method); }

void FakeTunnel::release(const QString& method)
{
    // The method must leave _held before the signal, because a woken call checks the set again and
    // would go back to waiting.
    _held.remove(method);
    emit released();
}

int FakeTunnel::pending(const QString& method) const { return _pending.value(method); }

QList<FakeTunnel::Call> FakeTunnel::calls(const QString& method) const
{
    QList<Call> result;
    for (const auto& call : _calls) {
        if (call.method == method)
            result.append(call);
    }
    return result;
}

QStringList FakeTunnel::methods() const
{
    QStringList result;
    for (const auto& call : _calls)
        result.append(call.method);
    return result;
}

int FakeTunnel::count(const QString& method) const { return int(calls(method).size()); }

void FakeTunnel::emitStage(const QVariant& event)
{
    if (_handler)
        _handler(event);
}

// Standing failures come first, then queued ones, then the script. A failure uses up no scripted
// reply: with {"a", "b"} and one failOnce, three calls give the error, "a" and "b".
FakeTunnel::Reply FakeTunnel::nextReply(const QString& method)
{
    if (auto always = _alwaysFailures.find(method); always != _alwaysFailures.end()) {
        Reply reply{QVariant()};
        reply.error = *always;
        return reply;
    }
    if (auto once = _onceFailures.find(method); once != _onceFailures.end() && !once->isEmpty()) {
        Reply reply{QVariant()};
        reply.error = once->takeFirst();
        return reply;
    }
    auto script = _scripts.find(method);
    if (script == _scripts.end() || script->isEmpty())
        return Reply::null();
    return script->size() > 1 ? script->takeFirst() : script->first();
}

QCoro::Task<QVariant> FakeTunnel::invokeMethod(QString method, QVariant arguments)
{
    // Keeps the fake alive while the call is pending, even if the test drops it.
    auto self = shared_from_this();
    self->_calls.append(Call{method, arguments});
    // Runs before the check for a hold, so a hook can hold or script the very call it is told
    // about.
    if (self->_hook)
        self->_hook(self->_calls.last());

    if (self->_held.contains(method)) {
        ++self->_pending[method];
        // released() does not say which method was meant, so each waiting call wakes on any
        // release and looks again for its own.
        while (self->_held.contains(method))
            co_await qCoro(self.get(), &FakeTunnel::released);
        --self->_pending[method];
    }
    // The reply is taken when it is delivered, so scripts changed meanwhile apply.
    if (!self->_immediate)
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    Reply reply = self->nextReply(method);
    if (reply.error)
        throw *reply.error;
    co_return reply.value;
}

void FakeTunnel::listen(Handler onEvent)
{
    // Counts every subscription, though a new listener replaces the previous one.
    ++_listenCount;
    _handler = std::move(onEvent);
}

void FakeTunnel::cancel()
{
    ++_cancelCount;
    _handler = nullptr;
}

}  // namespace vant::test
