/*
 * Wraps libsodium for password hashes, bearer tokens and X25519 keys, taking and returning QString
 * while the work happens on raw bytes. initCrypto() has to succeed before the other functions are
 * used. A password is checked against the text hashPassword() made, and tokenDigest() gives the
 * stored form of what newToken() returned. Failures throw where a value is being created, while
 * checks of given text answer false or an empty string.
 */
#include "crypto.h"

#include <sodium.h>

#include <stdexcept>

namespace vant::devserver {

namespace {

// Wipes a buffer that held a secret before it is released.
struct Wiped {
    QByteArray bytes;
    // Takes the array by value and moves it in, so a temporary such as the result of toUtf8()
    // arrives without a second copy of the secret.
    explicit Wiped(QByteArray b) : bytes(std::move(b)) {}
    ~Wiped()
    {
        if (!bytes.isEmpty())
            sodium_memzero(bytes.data(), size_t(bytes.size()));
    }
    // QByteArray shares its buffer between copies and data() detaches a shared one, so with a copy
    // around the destructor would wipe a fresh duplicate and not the secret.
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
};

QString toBase64(const unsigned char* data, size_t size)
{
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)).toBase64());
}

}  // namespace

void initCrypto()
{
    // A repeated call returns 1, which is no failure; only a negative result is.
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium could not be initialised");
}

QString hashPassword(const QString& password, HashCost cost)
{
    const Wiped utf8(password.toUtf8());
    char out[crypto_pwhash_argon2id_STRBYTES];
    const bool minimal = cost == HashCost::Minimal;
    const auto ops = minimal ? crypto_pwhash_argon2id_OPSLIMIT_MIN
                             : crypto_pwhash_argon2id_OPSLIMIT_INTERACTIVE;
    const auto mem = minimal ? crypto_pwhash_argon2id_MEMLIMIT_MIN
                             : crypto_pwhash_argon2id_MEMLIMIT_INTERACTIVE;
    if (crypto_pwhash_argon2id_str(out, utf8.bytes.constData(),
                                   static_cast<unsigned long long>(utf8.bytes.size()), ops, mem)
        != 0)
        throw std::runtime_error("password hashing ran out of memory");
    return QString::fromLatin1(out);
}

bool verifyPassword(const QString& storedHash, const QString& password)
{
    const QByteArray hash = storedHash.toLatin1();
    // STRBYTES counts the terminating zero, so a genuine hash is shorter than that.
    if (hash.size() >= crypto_pwhash_argon2id_STRBYTES)
        return false;
    const Wiped utf8(password.toUtf8());
    // The cost and salt are read from the hash text itself, so hashes of either HashCost verify
    // here. Malformed text gives a nonzero result and thus false.
    return crypto_pwhash_argon2id_str_verify(
               hash.constData(), utf8.bytes.constData(),
               static_cast<unsigned long long>(utf8.bytes.size()))
        == 0;
}

QString newToken()
{
    unsigned char raw[32];
    randombytes_buf(raw, sizeof raw);
    // 32 bytes make 44 base64 characters including one "=", so the token has 43.
    const QByteArray token = QByteArray(reinterpret_cast<const char*>(raw), sizeof raw)
                                 .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    sodium_memzero(raw, sizeof raw);
    return QString::fromLatin1(token);
}

QString tokenDigest(const QString& token)
{
    const QByteArray bytes = token.toUtf8();
    unsigned char digest[32];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(bytes.constData()),
                       static_cast<unsigned long long>(bytes.size()), nullptr, 0);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), sizeof digest).toHex());
}

KeyPair generateKeyPair()
{
    unsigned char secret[crypto_scalarmult_curve25519_SCALARBYTES];
    unsigned char pub[crypto_scalarmult_curve25519_BYTES];
    randombytes_buf(secret, sizeof secret);
    // Clamp as WireGuard does, so the stored key is the one `wg` would show.
    secret[0] &= 248;
    // Bit 7 is cleared and then bit 6 set: 0xFF becomes 0x7F, and 0x80 becomes 0x00 and then 0x40.
    secret[31] &= 127;
    secret[31] |= 64;
    if (crypto_scalarmult_curve25519_base(pub, secret) != 0)
        throw std::runtime_error("key generation failed");
    KeyPair pair{toBase64(secret, sizeof secret), toBase64(pub, sizeof pub)};
    sodium_memzero(secret, sizeof secret);
    return pair;
}

QString publicKeyFor(const QString& privateKeyBase64)
{
    const auto decoded = QByteArray::fromBase64Encoding(privateKeyBase64.toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    // The scalar multiplication reads a fixed 32 bytes whatever the array holds, so the length
    // must match exactly.
    if (!decoded || decoded.decoded.size() != crypto_scalarmult_curve25519_SCALARBYTES)
        return {};
    const Wiped secret(decoded.decoded);
    unsigned char pub[crypto_scalarmult_curve25519_BYTES];
    if (crypto_scalarmult_curve25519_base(
            pub, reinterpret_cast<const unsigned char*>(secret.bytes.constData()))
        != 0)
        return {};
    return toBase64(pub, sizeof pub);
}

}  // namespace vant::devserver
