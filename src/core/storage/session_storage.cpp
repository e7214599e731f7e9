#include "core/storage/session_storage.h"

#include "core/storage/keychain_secure_store.h"

#include <QSettings>

namespace vant {

namespace {

const QString kService = QStringLiteral("VANT");
const QString kAccessToken = QStringLiteral("access_token");
const QString kUserLogin = QStringLiteral("user_login");
const QString kUserId = QStringLiteral("user_id");
const QString kOnboardingDone = QStringLiteral("onboarding_done");

QCoro::Task<std::optional<StoredSession>> readFrom(std::shared_ptr<SecureStore> store)
{
    const std::optional<QString> token = co_await store->read(kAccessToken);
    const std::optional<QString> login = co_await store->read(kUserLogin);
    const std::optional<QString> userId = co_await store->read(kUserId);
    if (!token || !login || !userId)
        co_return std::nullopt;
    co_return StoredSession{*token, *login, *userId};
}

QCoro::Task<void> writeTo(std::shared_ptr<SecureStore> store, QString login, QString accessToken,
                          QString userId)
{
    co_await store->write(kAccessToken, accessToken);
    co_await store->write(kUserLogin, login);
    co_await store->write(kUserId, userId);
}

// Deletes the three keys in order and goes on past a failing one, so that as little as
// possible of a session is left behind. Answers whether every delete succeeded.
QCoro::Task<bool> removeAll(std::shared_ptr<SecureStore> store)
{
    bool allRemoved = true;
    const QStringList keys{kAccessToken, kUserLogin, kUserId};
    for (const QString& key : keys) {
        try {
            co_await store->remove(key);
        } catch (const SecureStoreError&) {
            allRemoved = false;
        }
    }
    co_return allRemoved;
}

}  // namespace

SessionStorage::SessionStorage() : SessionStorage(std::make_shared<KeychainSecureStore>(kService)) {}

SessionStorage::SessionStorage(std::shared_ptr<SecureStore> store, QString settingsFile)
    : _store(std::move(store)), _settingsFile(std::move(settingsFile))
{
}

SessionStorage::~SessionStorage() { _lifetime.end(); }

void SessionStorage::_useMemory()
{
    if (!_memory)
        _memory = std::make_shared<MemorySecureStore>();
}

QCoro::Task<std::optional<StoredSession>> SessionStorage::readSession()
{
    if (_memory)
        co_return co_await _lifetime.guard(readFrom(_memory));
    try {
        co_return co_await _lifetime.guard(readFrom(_store));
    } catch (const SecureStoreError&) {
        // An unreadable store holds no session for us; it is tried again on the next write.
    }
    co_return std::nullopt;
}

QCoro::Task<void> SessionStorage::saveSession(QString login, QString accessToken, QString userId)
{
    if (!_memory) {
        bool failed = false;
        try {
            co_await _lifetime.guard(writeTo(_store, login, accessToken, userId));
        } catch (const SecureStoreError&) {
            failed = true;
        }
        if (!failed)
            co_return;
        _useMemory();
        co_await _lifetime.guard(writeTo(_memory, login, accessToken, userId));
        // The write broke off part-way: take back what reached the secure store, so that a
        // later run cannot read this token next to an older login and id.
        co_await _lifetime.guard(removeAll(_store));
        co_return;
    }
    co_await _lifetime.guard(writeTo(_memory, login, accessToken, userId));
}

QCoro::Task<void> SessionStorage::clearSession()
{
    if (_memory)
        co_await _lifetime.guard(removeAll(_memory));
    // The secure store is cleared even while the session lives in memory: a session that
    // it still holds from before must not come back at the next start after a sign-out.
    const bool removed = co_await _lifetime.guard(removeAll(_store));
    if (!removed)
        _useMemory();
}

std::unique_ptr<QSettings> SessionStorage::_settings() const
{
    if (_settingsFile.isEmpty())
        return std::make_unique<QSettings>();
    return std::make_unique<QSettings>(_settingsFile, QSettings::IniFormat);
}

QCoro::Task<bool> SessionStorage::isOnboardingDone()
{
    co_return _settings()->value(kOnboardingDone, false).toBool();
}

QCoro::Task<void> SessionStorage::setOnboardingDone()
{
    _settings()->setValue(kOnboardingDone, true);
    co_return;
}

}  // namespace vant
