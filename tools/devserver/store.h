#pragma once

#include <QList>
#include <QSet>
#include <QSqlDatabase>
#include <QString>
#include <QVariant>

#include <optional>
#include <stdexcept>

namespace vant::devserver {

// A database failure; the text names the statement's purpose, never bound values.
struct StoreError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Account {
    qint64 id = 0;
    QString login;
    QString passwordHash;
};

// Times are seconds since the epoch (UTC).
struct Subscription {
    QString plan;
    qint64 startsAt = 0;
    qint64 endsAt = 0;
    bool autoRenew = false;
};

struct Peer {
    quint32 address = 0;  // IPv4 tunnel address of the client
    QString privateKey;
    QString publicKey;
};

struct Session {
    qint64 id = 0;
    qint64 startedAt = 0;
    std::optional<qint64> endedAt;
};

struct StoredKeyPair {
    QString privateKey;
    QString publicKey;
};

// The development backend's SQLite database. Opening it creates or migrates the schema;
// every statement binds its values.
class Store {
public:
    static constexpr int currentSchemaVersion = 1;

    explicit Store(const QString& path);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    int schemaVersion();

    // Runs `work` in one transaction: committed when it returns, rolled back when it throws.
    template <typename F>
    auto transaction(F&& work)
    {
        begin();
        try {
            if constexpr (std::is_void_v<decltype(work())>) {
                work();
                commit();
            } else {
                auto result = work();
                commit();
                return result;
            }
        } catch (...) {
            rollback();
            throw;
        }
    }

    std::optional<Account> accountByLogin(const QString& login);
    // None when the login is taken (compared without regard to ASCII case).
    std::optional<qint64> createAccount(const QString& login, const QString& passwordHash, qint64 now);

    void addToken(const QString& digest, qint64 accountId, qint64 expiresAt);
    // The account of a token that has not expired; expired tokens are deleted on the way.
    std::optional<Account> accountForToken(const QString& digest, qint64 now);

    std::optional<Subscription> subscription(qint64 accountId);
    void saveSubscription(qint64 accountId, const Subscription& subscription);
    void addPayment(const QString& id, qint64 accountId, const QString& amount, const QString& currency,
                    const QString& status, qint64 now);

    // Opens a session, closing any the account left open; answers the new session's id.
    qint64 openSession(qint64 accountId, qint64 now);
    int closeSessions(qint64 accountId, qint64 now);
    QList<Session> sessions(qint64 accountId);

    std::optional<Peer> peer(qint64 accountId);
    QList<Peer> peers();
    QSet<quint32> usedAddresses();
    void addPeer(qint64 accountId, const Peer& peer, qint64 now);

    std::optional<StoredKeyPair> serverKeys();
    void saveServerKeys(const StoredKeyPair& keys);

private:
    class Query;
    Query prepare(const char* purpose, const QString& sql);
    void exec(const char* purpose, const QString& sql, const QVariantList& values = {});
    void migrate();
    void begin();
    void commit();
    void rollback();

    QString _connection;
    QSqlDatabase _db;
};

}  // namespace vant::devserver
