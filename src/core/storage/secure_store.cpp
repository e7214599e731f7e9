/*
 * Formats the store's error text and implements the in-memory store on a hash. Its three
 * coroutines finish without suspending and throw no SecureStoreError, so SessionStorage can fall
 * back on them when the keyring fails.
 */
#include "core/storage/secure_store.h"

namespace vant {

SecureStoreError::SecureStoreError(QString operation, QString key, QString reason)
    : _operation(std::move(operation)), _key(std::move(key)), _reason(std::move(reason))
{
}

QString SecureStoreError::description() const
{
    // The three-argument arg() replaces all places in one pass, so a "%1" inside the key or reason
    // stays as it is.
    return QStringLiteral("Secure store: %1 of \"%2\" failed: %3").arg(_operation, _key, _reason);
}

QCoro::Task<std::optional<QString>> MemorySecureStore::read(QString key)
{
    const auto found = _values.constFind(key);
    if (found == _values.constEnd())
        co_return std::nullopt;
    co_return *found;
}

QCoro::Task<void> MemorySecureStore::write(QString key, QString value)
{
    _values.insert(key, value);
    co_return;
}

QCoro::Task<void> MemorySecureStore::remove(QString key)
{
    _values.remove(key);
    co_return;
}

}  // namespace vant
