#pragma once

#include "core/storage/secure_store.h"

#include <QCoro/QCoroTimer>
#include <QHash>
#include <QSet>
#include <QStringList>
#include <QTimer>

#include <algorithm>

namespace vant::test {

// A secure store in memory that logs each operation ("read access_token", "write user_id",
// "remove user_login"), finishes each one on a later turn of the event loop so that
// overlapping operations show up in `maxInFlight`, and fails the operations named in
// `failing` (or all of them while `unavailable` is set).
class RecordingStore final : public SecureStore {
public:
    QHash<QString, QString> values;
    QStringList operations;
    QSet<QString> failing;
    bool unavailable = false;
    int maxInFlight = 0;

    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        co_await begin(QStringLiteral("read"), key);
        if (!values.contains(key))
            co_return std::nullopt;
        co_return values.value(key);
    }

    QCoro::Task<void> write(QString key, QString value) override
    {
        co_await begin(QStringLiteral("write"), key);
        values.insert(key, value);
    }

    QCoro::Task<void> remove(QString key) override
    {
        co_await begin(QStringLiteral("remove"), key);
        values.remove(key);
    }

private:
    QCoro::Task<void> begin(QString operation, QString key)
    {
        const QString entry = operation + QLatin1Char(' ') + key;
        operations << entry;
        ++_inFlight;
        maxInFlight = std::max(maxInFlight, _inFlight);
        QTimer turn;
        turn.setSingleShot(true);
        turn.start(0);
        co_await turn;
        --_inFlight;
        if (unavailable || failing.contains(entry))
            throw SecureStoreError(operation, key, QStringLiteral("scripted failure"));
    }

    int _inFlight = 0;
};

}  // namespace vant::test
