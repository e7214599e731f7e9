#pragma once

#include <QByteArray>
#include <QString>

namespace vant::devserver {

// Cost of the Argon2id password hash. `Interactive` is libsodium's interactive profile;
// `Minimal` is its lowest allowed cost, meant for tests only.
enum class HashCost { Interactive, Minimal };

// Prepares libsodium; throws std::runtime_error when it cannot be initialised.
void initCrypto();

// Argon2id hash in libsodium's self-describing text form ("$argon2id$v=19$...").
QString hashPassword(const QString& password, HashCost cost);
bool verifyPassword(const QString& storedHash, const QString& password);

// A fresh bearer token (32 random bytes, base64url without padding).
QString newToken();
// The form a token is stored in: hex of its BLAKE2b-256 digest.
QString tokenDigest(const QString& token);

// A WireGuard key pair: base64 of the raw 32-byte X25519 keys.
struct KeyPair {
    QString privateKey;
    QString publicKey;
};
KeyPair generateKeyPair();
// The public key of a base64 private key; empty when the text is no valid key.
QString publicKeyFor(const QString& privateKeyBase64);

}  // namespace vant::devserver
