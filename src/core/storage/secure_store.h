#pragma once

#include "utils/error.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QString>

#include <optional>

namespace vant {

// A secure store that cannot be used right now: no keyring service, a locked or refused
// keyring, a broken connection to it. Carries the operation, the key and the store's own
// reason, never a stored value.
class SecureStoreError : public Error {
public:
    SecureStoreError(QString operation, QString key, QString reason);

    QString description() const override;
    const QString& operation() const { return _operation; }
    const QString& key() const { return _key; }

private:
    QString _operation;
    QString _key;
    QString _reason;
};

// A per-user key-value store for secrets. Every operation is asynchronous and throws
// SecureStoreError when the store cannot be used.
class SecureStore {
public:
    virtual ~SecureStore() = default;

    // The text stored under `key`, or none when there is no such entry.
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    virtual QCoro::Task<void> write(QString key, QString value) = 0;
    // Removing an entry that does not exist is not a failure.
    virtual QCoro::Task<void> remove(QString key) = 0;
};

// Keeps its entries in this process only; they are gone when it ends.
class MemorySecureStore final : public SecureStore {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;

private:
    QHash<QString, QString> _values;
};

}  // namespace vant
