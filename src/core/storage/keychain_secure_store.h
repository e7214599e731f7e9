#pragma once

#include "core/storage/secure_store.h"

namespace vant {

// The operating system's keyring, reached through QtKeychain (the Credential Manager on
// Windows, the Secret Service on Linux). Nothing is ever kept in the clear: QtKeychain's
// insecure fallback stays off, so a missing keyring is reported as a SecureStoreError.
class KeychainSecureStore final : public SecureStore {
public:
    explicit KeychainSecureStore(QString service);

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;

private:
    QString _service;
};

}  // namespace vant
