#pragma once

#include "utils/error.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>

namespace vant {

// A call that the tunnel plug-in's native side rejected (or could not be delivered).
// The client never looks inside it; it uses at most its text form.
class PlatformException : public Error {
public:
    PlatformException(QString code, QString message);

    const QString& code() const { return _code; }
    // The helper's (or the channel's) own message, in Russian.
    const QString& message() const { return _message; }

    // "PlatformException(<code>, <message>)"; stable, for diagnostics.
    QString description() const override;
    // The user reads the message alone.
    QString userMessage() const override { return _message; }

private:
    QString _code;
    QString _message;
};

// Method channel of the tunnel plug-in. Values use the channel's standard encoding:
// texts, maps with text keys (QVariantMap), null (an invalid QVariant).
class TunnelControlChannel {
public:
    virtual ~TunnelControlChannel() = default;
    // Answers the reply, or fails with PlatformException.
    virtual QCoro::Task<QVariant> invokeMethod(QString method, QVariant arguments = {}) = 0;
};

// Event channel of the tunnel plug-in: one value per stage change of the native side.
class TunnelStageChannel {
public:
    using Handler = std::function<void(const QVariant&)>;
    virtual ~TunnelStageChannel() = default;
    // Starts listening (the channel's listen message); events go to `onEvent` on the UI thread.
    virtual void listen(Handler onEvent) = 0;
    // Stops listening (the channel's cancel message).
    virtual void cancel() = 0;
};

}  // namespace vant
