/*
 * Keeps accounts and what belongs to them, along with the server's key pair, in one SQLite file.
 * The constructor opens the file, sets up the connection and migrates the schema, so the other
 * methods can rely on their tables. Statements go through prepare(), which compiles them into a
 * Query to bind, run and step through; exec() does this in one call where no row is wanted. A
 * statement that fails to prepare or run becomes a StoreError, while a missing row is an ordinary
 * answer: an empty optional, list or set.
 */
#include "store.h"

#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

namespace vant::devserver {

// Each entry brings the schema from version (index) to version (index + 1).
static const QList<QStringList> migrations = {
    {
        QStringLiteral("CREATE TABLE accounts ("
                       " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                       " login TEXT NOT NULL UNIQUE COLLATE NOCASE,"
                       " password_hash TEXT NOT NULL,"
                       " created_at INTEGER NOT NULL)"),
        QStringLiteral("CREATE TABLE tokens ("
                       " digest TEXT PRIMARY KEY,"
                       " account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
                       " expires_at INTEGER NOT NULL)"),
        QStringLiteral("CREATE INDEX tokens_expiry ON tokens(expires_at)"),
        QStringLiteral("CREATE TABLE subscriptions ("
                       " account_id INTEGER PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,"
                       " plan TEXT NOT NULL,"
                       " starts_at INTEGER NOT NULL,"
                       " ends_at INTEGER NOT NULL,"
                       " auto_renew INTEGER NOT NULL)"),
        QStringLiteral("CREATE TABLE payments ("
                       " id TEXT PRIMARY KEY,"
                       " account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
                       " amount TEXT NOT NULL,"
                       " currency TEXT NOT NULL,"
                       " status TEXT NOT NULL,"
                       " created_at INTEGER NOT NULL)"),
        QStringLiteral("CREATE TABLE vpn_sessions ("
                       " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                       " account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
                       " started_at INTEGER NOT NULL,"
                       " ended_at INTEGER)"),
        QStringLiteral("CREATE TABLE peers ("
                       " account_id INTEGER PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,"
                       " address INTEGER NOT NULL UNIQUE,"
                       " private_key TEXT NOT NULL,"
                       " public_key TEXT NOT NULL UNIQUE,"
                       " created_at INTEGER NOT NULL)"),
        QStringLiteral("CREATE TABLE server_keys ("
                       " id INTEGER PRIMARY KEY CHECK (id = 1),"
                       " private_key TEXT NOT NULL,"
                       " public_key TEXT NOT NULL)"),
    },
};
// The assertion compares the constant with a literal, not with the list's length. Raising the
// constant to 2 stops the build here, because migrate() would then read migrations.at(1), and that
// entry must exist before the literal is raised as well.
static_assert(Store::currentSchemaVersion == 1, "add the migration step to `migrations`");

// Ties a prepared statement to the purpose named in its errors. The purpose is kept as a bare
// pointer, so it has to outlive the object; the callers here pass string literals.
class Store::Query {
public:
    Query(const char* purpose, QSqlQuery q) : _purpose(purpose), _q(std::move(q)) {}

    // Values fill the question marks from left to right, so the order of the calls must match the
    // SQL.
    Query& bind(const QVariant& value)
    {
        _q.addBindValue(value);
        return *this;
    }
    Query& run()
    {
        if (!_q.exec())
            throw StoreError(std::string("database: ") + _purpose + ": " + _q.lastError().text().toStdString());
        return *this;
    }
    // The cursor starts before the first row, so value() may be read only after this has returned
    // true.
    bool next() { return _q.next(); }
    QVariant value(int i) const { return _q.value(i); }
    QVariant lastInsertId() const { return _q.lastInsertId(); }
    int affected() const { return _q.numRowsAffected(); }

private:
    const char* _purpose;
    QSqlQuery _q;
};

// The random connection name keeps two stores in one process apart: Qt registers connections by
// name, and a second one with the same name would replace the first.
Store::Store(const QString& path)
    : _connection(QStringLiteral("vant-devserver-") + QUuid::createUuid().toString(QUuid::WithoutBraces))
{
    // Create the file private to the user before SQLite opens it.
    if (!QFile::exists(path)) {
        // Opening for writing is enough to leave an empty file behind, which SQLite accepts as a
        // new database.
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            throw StoreError("database: cannot create " + path.toStdString());
        f.close();
    }
    // This runs for an existing file too, so a mode loosened between runs is set back to owner
    // only before the database is opened.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);

    _db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), _connection);
    _db.setDatabaseName(path);
    if (!_db.open())
        throw StoreError("database: cannot open " + path.toStdString() + ": " + _db.lastError().text().toStdString());
    exec("enable foreign keys", QStringLiteral("PRAGMA foreign_keys = ON"));
    // A statement that meets another connection's lock keeps trying for up to 5 seconds before it
    // fails.
    exec("busy timeout", QStringLiteral("PRAGMA busy_timeout = 5000"));
    // A write-ahead log synced at checkpoints: a session's row costs no sync of its own (a
    // connect waited tens of milliseconds for one on a busy disk). A development backend may
    // lose its last writes to a power cut, never its consistency.
    exec("write-ahead log", QStringLiteral("PRAGMA journal_mode = WAL"));
    exec("sync at checkpoints", QStringLiteral("PRAGMA synchronous = NORMAL"));
    migrate();
}

// The member handle has to be let go before the name is removed, since Qt warns about a connection
// still in use when a QSqlDatabase copy refers to it.
Store::~Store()
{
    _db.close();
    _db = QSqlDatabase();
    QSqlDatabase::removeDatabase(_connection);
}

Store::Query Store::prepare(const char* purpose, const QString& sql)
{
    QSqlQuery q(_db);
    if (!q.prepare(sql))
        throw StoreError(std::string("database: ") + purpose + ": " + q.lastError().text().toStdString());
    return Query(purpose, std::move(q));
}

void Store::exec(const char* purpose, const QString& sql, const QVariantList& values)
{
    auto q = prepare(purpose, sql);
    for (const auto& v : values)
        q.bind(v);
    q.run();
}

// SQLite doesn't nest transactions, so a begin inside an open one throws. createAccount() and
// openSession() start their own and therefore can't be called from work passed to transaction().
void Store::begin()
{
    if (!_db.transaction())
        throw StoreError("database: cannot begin a transaction: " + _db.lastError().text().toStdString());
}

void Store::commit()
{
    if (!_db.commit())
        throw StoreError("database: cannot commit: " + _db.lastError().text().toStdString());
}

// A failure here raises nothing, so the exception that transaction() is handling reaches the
// caller unchanged.
void Store::rollback()
{
    _db.rollback();
}

int Store::schemaVersion()
{
    auto q = prepare("read schema version", QStringLiteral("SELECT version FROM schema_version"));
    q.run();
    return q.next() ? q.value(0).toInt() : 0;
}

// SQLite rolls back CREATE TABLE like other writes, so a failing step leaves the old schema and
// its version number together. A new file has no row: the version starts at 0, the first entry
// runs, and 1 is inserted. A file already at 1 skips the loop and has its 1 written again.
void Store::migrate()
{
    transaction([this] {
        exec("create schema_version",
             QStringLiteral("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)"));
        // Aggregates yield one row even for an empty table, so the result of next() needs no
        // check. max() is NULL in that case, which is why the count decides whether a version was
        // stored.
        auto q = prepare("read schema version", QStringLiteral("SELECT count(*), max(version) FROM schema_version"));
        q.run();
        q.next();
        const bool hasRow = q.value(0).toInt() > 0;
        int version = hasRow ? q.value(1).toInt() : 0;
        // Without this check a file at version 2 would skip the loop and be used with statements
        // written for an older layout.
        if (version > currentSchemaVersion)
            throw StoreError("database: schema version " + std::to_string(version)
                             + " is newer than this server understands");
        for (; version < currentSchemaVersion; ++version) {
            for (const auto& statement : migrations.at(version))
                exec("migrate schema", statement);
        }
        if (hasRow)
            exec("store schema version", QStringLiteral("UPDATE schema_version SET version = ?"), {version});
        else
            exec("store schema version", QStringLiteral("INSERT INTO schema_version (version) VALUES (?)"), {version});
    });
}

// The column's NOCASE collation governs the comparison, so "Admin" finds "admin"; the account
// carries the login as it was stored.
std::optional<Account> Store::accountByLogin(const QString& login)
{
    auto q = prepare("find account",
                     QStringLiteral("SELECT id, login, password_hash FROM accounts WHERE login = ?"));
    q.bind(login).run();
    if (!q.next())
        return std::nullopt;
    return Account{q.value(0).toLongLong(), q.value(1).toString(), q.value(2).toString()};
}

// The lookup and the insert share a transaction. A taken login commits with nothing written and
// gives none, where the bare insert would hit the UNIQUE constraint and throw.
std::optional<qint64> Store::createAccount(const QString& login, const QString& passwordHash, qint64 now)
{
    return transaction([&]() -> std::optional<qint64> {
        if (accountByLogin(login))
            return std::nullopt;
        auto q = prepare("create account",
                         QStringLiteral("INSERT INTO accounts (login, password_hash, created_at) VALUES (?, ?, ?)"));
        q.bind(login).bind(passwordHash).bind(now).run();
        return q.lastInsertId().toLongLong();
    });
}

// A digest stored twice, or an account id that doesn't exist, violates a constraint and throws.
void Store::addToken(const QString& digest, qint64 accountId, qint64 expiresAt)
{
    exec("store token", QStringLiteral("INSERT INTO tokens (digest, account_id, expires_at) VALUES (?, ?, ?)"),
         {digest, accountId, expiresAt});
}

std::optional<Account> Store::accountForToken(const QString& digest, qint64 now)
{
    // This must come before the lookup, which doesn't test the expiry itself. With expires_at 1000
    // a token still works at 999 and is gone at 1000.
    exec("drop expired tokens", QStringLiteral("DELETE FROM tokens WHERE expires_at <= ?"), {now});
    auto q = prepare("find token",
                     QStringLiteral("SELECT a.id, a.login, a.password_hash FROM tokens t"
                                    " JOIN accounts a ON a.id = t.account_id WHERE t.digest = ?"));
    q.bind(digest).run();
    if (!q.next())
        return std::nullopt;
    return Account{q.value(0).toLongLong(), q.value(1).toString(), q.value(2).toString()};
}

std::optional<Subscription> Store::subscription(qint64 accountId)
{
    auto q = prepare("read subscription",
                     QStringLiteral("SELECT plan, starts_at, ends_at, auto_renew FROM subscriptions WHERE account_id = ?"));
    q.bind(accountId).run();
    if (!q.next())
        return std::nullopt;
    return Subscription{q.value(0).toString(), q.value(1).toLongLong(), q.value(2).toLongLong(), q.value(3).toBool()};
}

// An account has at most one row, so saving again overwrites all four fields, the start time
// included.
void Store::saveSubscription(qint64 accountId, const Subscription& s)
{
    exec("save subscription",
         QStringLiteral("INSERT INTO subscriptions (account_id, plan, starts_at, ends_at, auto_renew)"
                        " VALUES (?, ?, ?, ?, ?) ON CONFLICT(account_id) DO UPDATE SET"
                        " plan = excluded.plan, starts_at = excluded.starts_at,"
                        " ends_at = excluded.ends_at, auto_renew = excluded.auto_renew"),
         {accountId, s.plan, s.startsAt, s.endsAt, s.autoRenew ? 1 : 0});
}

void Store::addPayment(const QString& id, qint64 accountId, const QString& amount, const QString& currency,
                       const QString& status, qint64 now)
{
    exec("store payment",
         QStringLiteral("INSERT INTO payments (id, account_id, amount, currency, status, created_at)"
                        " VALUES (?, ?, ?, ?, ?, ?)"),
         {id, accountId, amount, currency, status, now});
}

// Closing and inserting share a transaction, so a failed insert leaves the earlier session open as
// it was.
qint64 Store::openSession(qint64 accountId, qint64 now)
{
    return transaction([&] {
        closeSessions(accountId, now);
        auto q = prepare("open session",
                         QStringLiteral("INSERT INTO vpn_sessions (account_id, started_at) VALUES (?, ?)"));
        q.bind(accountId).bind(now).run();
        return q.lastInsertId().toLongLong();
    });
}

// Rows already ended are left out, so a repeated call keeps their end time and answers 0. It
// starts no transaction of its own, which lets openSession() call it inside one.
int Store::closeSessions(qint64 accountId, qint64 now)
{
    auto q = prepare("close sessions",
                     QStringLiteral("UPDATE vpn_sessions SET ended_at = ? WHERE account_id = ? AND ended_at IS NULL"));
    q.bind(now).bind(accountId).run();
    return q.affected();
}

QList<Session> Store::sessions(qint64 accountId)
{
    auto q = prepare("list sessions",
                     QStringLiteral("SELECT id, started_at, ended_at FROM vpn_sessions WHERE account_id = ? ORDER BY id"));
    q.bind(accountId).run();
    QList<Session> out;
    while (q.next()) {
        Session s{q.value(0).toLongLong(), q.value(1).toLongLong(), std::nullopt};
        // A NULL would convert to 0 and look like a session that ended at the epoch, so an open
        // session keeps endedAt empty.
        if (!q.value(2).isNull())
            s.endedAt = q.value(2).toLongLong();
        out.append(s);
    }
    return out;
}

std::optional<Peer> Store::peer(qint64 accountId)
{
    auto q = prepare("read peer",
                     QStringLiteral("SELECT address, private_key, public_key FROM peers WHERE account_id = ?"));
    q.bind(accountId).run();
    if (!q.next())
        return std::nullopt;
    return Peer{quint32(q.value(0).toLongLong()), q.value(1).toString(), q.value(2).toString()};
}

QList<Peer> Store::peers()
{
    auto q = prepare("list peers", QStringLiteral("SELECT address, private_key, public_key FROM peers ORDER BY address"));
    q.run();
    QList<Peer> out;
    while (q.next())
        out.append(Peer{quint32(q.value(0).toLongLong()), q.value(1).toString(), q.value(2).toString()});
    return out;
}

// The set is a snapshot: an address taken after this call is caught by the UNIQUE constraint when
// addPeer() inserts it.
QSet<quint32> Store::usedAddresses()
{
    auto q = prepare("list addresses", QStringLiteral("SELECT address FROM peers"));
    q.run();
    QSet<quint32> out;
    while (q.next())
        out.insert(quint32(q.value(0).toLongLong()));
    return out;
}

// An account that already has a peer, or an address or public key already in use, makes the insert
// throw; nothing is replaced.
void Store::addPeer(qint64 accountId, const Peer& peer, qint64 now)
{
    exec("store peer",
         QStringLiteral("INSERT INTO peers (account_id, address, private_key, public_key, created_at)"
                        " VALUES (?, ?, ?, ?, ?)"),
         {accountId, qint64(peer.address), peer.privateKey, peer.publicKey, now});
}

std::optional<StoredKeyPair> Store::serverKeys()
{
    auto q = prepare("read server keys", QStringLiteral("SELECT private_key, public_key FROM server_keys WHERE id = 1"));
    q.run();
    if (!q.next())
        return std::nullopt;
    return StoredKeyPair{q.value(0).toString(), q.value(1).toString()};
}

// The table admits only the row with id 1, so a second save throws and the stored pair stays.
void Store::saveServerKeys(const StoredKeyPair& keys)
{
    exec("store server keys", QStringLiteral("INSERT INTO server_keys (id, private_key, public_key) VALUES (1, ?, ?)"),
         {keys.privateKey, keys.publicKey});
}

}  // namespace vant::devserver
