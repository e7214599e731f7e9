#pragma once

#include "core/storage/secure_store.h"
#include "utils/lifetime.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>
#include <optional>

class QSettings;

namespace vant {

// The session read back from the secure store; all three parts are present.
struct StoredSession {
    QString accessToken;
    QString login;
    QString userId;

    friend bool operator==(const StoredSession&, const StoredSession&) = default;
};

// Keeps the session (token, login, user id) in the secure store and the onboarding flag in
// the preferences store.
//
// When the secure store cannot be used, the session is never written anywhere in the clear:
// a failing read counts as no session, and once a write or a delete fails the session is
// kept in this process's memory for the rest of the run (`usesMemoryFallback`).
class SessionStorage {
public:
    // The keyring of the operating system under the service name "VANT", and the
    // preferences of the process's organisation and application names.
    SessionStorage();
    // `settingsFile`, when given, is an INI file used instead of the process's preferences.
    explicit SessionStorage(std::shared_ptr<SecureStore> store, QString settingsFile = {});

    // Reads and writes still waiting on the store end here, with OperationCancelled.
    ~SessionStorage();

    SessionStorage(const SessionStorage&) = delete;
    SessionStorage& operator=(const SessionStorage&) = delete;

    QCoro::Task<std::optional<StoredSession>> readSession();
    QCoro::Task<void> saveSession(QString login, QString accessToken, QString userId);
    QCoro::Task<void> clearSession();

    QCoro::Task<bool> isOnboardingDone();
    QCoro::Task<void> setOnboardingDone();

    // True once the secure store failed a write or a delete: from then on the session lives
    // in memory only and is lost when the process ends.
    bool usesMemoryFallback() const { return _memory != nullptr; }

private:
    std::unique_ptr<QSettings> _settings() const;
    void _useMemory();

    std::shared_ptr<SecureStore> _store;
    std::shared_ptr<MemorySecureStore> _memory;
    QString _settingsFile;
    Lifetime _lifetime;
};

}  // namespace vant
