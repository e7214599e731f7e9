#pragma once

#include "services/tunnel_channel.h"
#include "services/tunnel_plugin.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>

namespace vant::test {

// A scripted tunnel plug-in: both channels of TunnelPlugin in one object.
//
//   auto tunnel = FakeTunnel::create();
//   tunnel->script("stage", {"connecting", "connecting", "connected"}); // last one sticks
//   tunnel->failOnce("stop");                                          // next stop fails
//   TunnelPlugin plugin = tunnel->plugin();
//
// Every call is recorded with its arguments, in order. Unscripted calls answer null.
// Replies arrive after one turn of the event loop (like a real channel) unless
// setImmediateReplies(true); a held method keeps its calls pending until released.
class FakeTunnel : public QObject,
                   public TunnelControlChannel,
                   public TunnelStageChannel,
                   public std::enable_shared_from_this<FakeTunnel> {
    Q_OBJECT

public:
    // One scripted answer: a value (a text, null) or a failure.
    struct Reply {
        Reply(const char* text) : value(QString::fromUtf8(text)) {}
        Reply(const QString& text) : value(text) {}
        Reply(QVariant v) : value(std::move(v)) {}
        static Reply null() { return Reply(QVariant()); }
        static Reply failure(const QString& code = QStringLiteral("test_error"),
                             const QString& message = QStringLiteral("scripted failure"));

        QVariant value;
        std::optional<PlatformException> error;
    };

    struct Call {
        QString method;
        QVariant arguments;
    };

    static std::shared_ptr<FakeTunnel> create();
    FakeTunnel();
    ~FakeTunnel() override;

    TunnelChannels channels();
    // A TunnelPlugin over this fake's channels.
    TunnelPlugin plugin();

    // Answers for `method`, one per call; the last one keeps answering.
    void script(const QString& method, QList<Reply> replies);
    // The next call of `method` fails (queued before the script; several calls queue).
    void failOnce(const QString& method, PlatformException error = defaultError());
    // Every call of `method` fails until stopFailing(method).
    void failAlways(const QString& method, PlatformException error = defaultError());
    void stopFailing(const QString& method);
    static PlatformException defaultError();

    // Runs `hook` synchronously whenever a call arrives, after it is recorded.
    void onCall(std::function<void(const Call&)> hook);
    void setImmediateReplies(bool immediate);

    // Calls of a held method stay pending until release(method).
    void hold(const QString& method);
    void release(const QString& method);
    int pending(const QString& method) const;

    QList<Call> calls() const { return _calls; }
    QList<Call> calls(const QString& method) const;
    QStringList methods() const;
    int count(const QString& method) const;
    void clearCalls() { _calls.clear(); }

    // Stage events: delivered to the current listener, if any.
    void emitStage(const QVariant& event);
    int listenCount() const { return _listenCount; }
    int cancelCount() const { return _cancelCount; }
    bool isListening() const { return bool(_handler); }

    // TunnelControlChannel
    QCoro::Task<QVariant> invokeMethod(QString method, QVariant arguments = {}) override;
    // TunnelStageChannel
    void listen(Handler onEvent) override;
    void cancel() override;

signals:
    void released();

private:
    Reply nextReply(const QString& method);

    QHash<QString, QList<Reply>> _scripts;
    QHash<QString, QList<PlatformException>> _onceFailures;
    QHash<QString, PlatformException> _alwaysFailures;
    QSet<QString> _held;
    QHash<QString, int> _pending;
    QList<Call> _calls;
    std::function<void(const Call&)> _hook;
    bool _immediate = false;
    Handler _handler;
    int _listenCount = 0;
    int _cancelCount = 0;
};

}  // namespace vant::test
