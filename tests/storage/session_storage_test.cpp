/*
 * Runs SessionStorage over an in-memory store that logs its operations and fails chosen ones, with
 * the preferences in a temporary INI file. A test typically fills the store, awaits calls on the
 * storage, then compares the answers, the store's contents and its operation log. The log grows
 * through a test, so it is checked before further calls add to it or cleared first. A second
 * SessionStorage over the same store and file plays the next run of the program: it shares what
 * was persisted but not what was held in memory.
 */
#include "core/storage/session_storage.h"
#include "recording_store.h"
#include "support/await.h"

#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

using vant::SessionStorage;
using vant::StoredSession;
using vant::test::awaitTask;
using vant::test::RecordingStore;

using Values = QHash<QString, QString>;

namespace {

// Differs from kNew in all three values, so a store holding a mixture of the two sessions cannot
// pass for either.
const Values kOldSession{{"access_token", "old-token"}, {"user_login", "old-login"}, {"user_id", "7"}};
const StoredSession kNew{"new-token", "новый@example.org", "42"};

// These lists serve two purposes: they are the exact log expected, order included, and their
// entries are the names that RecordingStore matches against `failing`. A change in key names or
// order must be made here too.
const QStringList kReads{"read access_token", "read user_login", "read user_id"};
const QStringList kWrites{"write access_token", "write user_login", "write user_id"};
const QStringList kRemoves{"remove access_token", "remove user_login", "remove user_id"};

// The store contents that a complete save of `s` must produce: exactly these three keys and no
// others.
Values sessionValues(const StoredSession& s)
{
    return {{"access_token", s.accessToken}, {"user_login", s.login}, {"user_id", s.userId}};
}

// saveSession takes the login first, while StoredSession lists the token first. Passing the fields
// by name here keeps the two orders from being mixed up in the tests.
void save(SessionStorage& storage, const StoredSession& s)
{
    awaitTask(storage.saveSession(s.login, s.accessToken, s.userId));
}

}  // namespace

// The alias is needed because the comma in QHash<QString, QString> would split the macro's
// argument in two.
Q_DECLARE_METATYPE(Values)
Q_DECLARE_METATYPE(std::optional<StoredSession>)

namespace QTest {
// Lets a failed QCOMPARE print both sessions. QtTest releases the text with delete[], which is why
// it is allocated with qstrdup.
template <>
char* toString(const std::optional<StoredSession>& s)
{
    if (!s)
        return qstrdup("no session");
    return qstrdup(qPrintable(QStringLiteral("{%1, %2, %3}").arg(s->accessToken, s->login, s->userId)));
}
}  // namespace QTest

class SessionStorageTest : public QObject {
    Q_OBJECT

    std::shared_ptr<RecordingStore> _store;
    std::unique_ptr<QTemporaryDir> _dir;
    // Declared last, so it is destroyed first, while the directory with its settings file still
    // exists.
    std::unique_ptr<SessionStorage> _storage;

    QString settingsFile() const { return _dir->filePath("prefs.ini"); }

private slots:
    // QtTest calls this before each test function and again before each data row, so a fallback to
    // memory, a logged operation or a saved preference never carries over to the next case.
    void init()
    {
        _store = std::make_shared<RecordingStore>();
        _dir = std::make_unique<QTemporaryDir>();
        QVERIFY(_dir->isValid());
        _storage = std::make_unique<SessionStorage>(_store, settingsFile());
    }

    // A session counts only when all three keys exist. The six rows after "nothing stored" are
    // every way to have one or two of them.
    void readSession_data()
    {
        QTest::addColumn<Values>("stored");
        QTest::addColumn<std::optional<StoredSession>>("expected");

        const std::optional<StoredSession> none;
        QTest::newRow("full session") << kOldSession << std::optional(StoredSession{"old-token", "old-login", "7"});
        // Presence decides, not content: the store answers an empty string for the token, not
        // nullopt, so the result is {"", "a", "1"}.
        QTest::newRow("empty token is still a stored key")
            << Values{{"access_token", ""}, {"user_login", "a"}, {"user_id", "1"}}
            << std::optional(StoredSession{"", "a", "1"});
        QTest::newRow("nothing stored") << Values{} << none;
        QTest::newRow("token only") << Values{{"access_token", "t"}} << none;
        QTest::newRow("login only") << Values{{"user_login", "l"}} << none;
        QTest::newRow("id only") << Values{{"user_id", "1"}} << none;
        QTest::newRow("token and login") << Values{{"access_token", "t"}, {"user_login", "l"}} << none;
        QTest::newRow("token and id") << Values{{"access_token", "t"}, {"user_id", "1"}} << none;
        QTest::newRow("login and id") << Values{{"user_login", "l"}, {"user_id", "1"}} << none;
    }

    void readSession()
    {
        QFETCH(Values, stored);
        QFETCH(std::optional<StoredSession>, expected);
        _store->values = stored;

        QCOMPARE(awaitTask(_storage->readSession()), expected);
        // Expected in every row, so all three keys are read even when the first is already
        // missing.
        QCOMPARE(_store->operations, kReads);
        // The store counts an operation as in flight until a later turn of the event loop, so a
        // peak of 1 shows that each was awaited before the next began.
        QCOMPARE(_store->maxInFlight, 1);
        // A partial session is left as it is.
        QCOMPARE(_store->values, stored);
    }

    void saveSessionOverwrites_data()
    {
        QTest::addColumn<Values>("stored");
        QTest::newRow("empty store") << Values{};
        QTest::newRow("partial session left over") << Values{{"access_token", "t"}, {"user_login", "l"}};
        QTest::newRow("older full session") << kOldSession;
    }

    void saveSessionOverwrites()
    {
        QFETCH(Values, stored);
        _store->values = stored;

        save(*_storage, kNew);
        // Checked before the read below adds to the log. The three writes alone must do: old
        // values are overwritten, with no read or remove first.
        QCOMPARE(_store->operations, kWrites);
        QCOMPARE(_store->maxInFlight, 1);
        QCOMPARE(_store->values, sessionValues(kNew));
        QCOMPARE(awaitTask(_storage->readSession()), std::optional(kNew));
        QVERIFY(!_storage->usesMemoryFallback());
    }

    void clearSession_data()
    {
        QTest::addColumn<Values>("stored");
        QTest::newRow("full session") << kOldSession;
        QTest::newRow("partial session") << Values{{"user_id", "1"}};
        // The removes are issued without checking what exists, so this row expects the same three
        // operations as the others.
        QTest::newRow("nothing stored") << Values{};
    }

    void clearSession()
    {
        QFETCH(Values, stored);
        _store->values = stored;

        awaitTask(_storage->clearSession());
        QCOMPARE(_store->operations, kRemoves);
        QCOMPARE(_store->maxInFlight, 1);
        QVERIFY(_store->values.isEmpty());
        QVERIFY(!_storage->usesMemoryFallback());
    }

    void failingReadIsNoSession_data()
    {
        QTest::addColumn<QString>("failingRead");
        for (const QString& op : kReads)
            QTest::newRow(qPrintable(op)) << op;
    }

    // A read failure answers "no session" but does not give up on the store: the next
    // sign-in is written to it.
    void failingReadIsNoSession()
    {
        QFETCH(QString, failingRead);
        _store->values = kOldSession;
        // Only this one read is scripted to fail. The writes of the later save are free to
        // succeed, which is what shows that the store is still in use.
        _store->failing = {failingRead};

        QCOMPARE(awaitTask(_storage->readSession()), std::nullopt);
        QVERIFY(!_storage->usesMemoryFallback());
        QCOMPARE(_store->values, kOldSession);

        save(*_storage, kNew);
        QVERIFY(!_storage->usesMemoryFallback());
        QCOMPARE(_store->values, sessionValues(kNew));
    }

    void failingWriteKeepsSessionInMemory_data()
    {
        QTest::addColumn<QSet<QString>>("failing");
        QTest::addColumn<bool>("unavailable");
        for (const QString& op : kWrites)
            QTest::newRow(qPrintable(op)) << QSet<QString>{op} << false;
        // Here the removes fail as well, so nothing can be taken back; the store must simply keep
        // the old session untouched.
        QTest::newRow("store unavailable") << QSet<QString>{} << true;
    }

    // Takes each point at which a save can break off. With "write user_id" failing, the new token
    // and login are already stored when the error arrives, so both must go again. A key may then
    // be missing or still hold its old value; the loop below accepts either.
    void failingWriteKeepsSessionInMemory()
    {
        QFETCH(QSet<QString>, failing);
        QFETCH(bool, unavailable);
        _store->values = kOldSession;
        _store->failing = failing;
        _store->unavailable = unavailable;

        save(*_storage, kNew);
        QVERIFY(_storage->usesMemoryFallback());

        // What did reach the store is taken back: it never holds the new token next to
        // the old login and id, nor any part of the new session.
        for (auto it = _store->values.cbegin(); it != _store->values.cend(); ++it)
            QCOMPARE(it.value(), kOldSession.value(it.key()));

        // For the rest of the run the session lives in memory, without touching the store.
        _store->operations.clear();
        // The empty log checked further down covers this read, the second save and the read after
        // it.
        QCOMPARE(awaitTask(_storage->readSession()), std::optional(kNew));
        const StoredSession other{"other-token", "other", "9"};
        save(*_storage, other);
        QCOMPARE(awaitTask(_storage->readSession()), std::optional(other));
        QCOMPARE(_store->operations, QStringList{});

        // A fresh storage over the same store (the next run) finds no new session there.
        SessionStorage nextRun(_store, settingsFile());
        const auto restored = awaitTask(nextRun.readSession());
        // Rules out both sessions saved during this run, and leaves open whether the next run
        // finds the old one or none.
        QVERIFY(restored != std::optional(kNew) && restored != std::optional(other));
    }

    void failingDeleteFallsBackToMemory()
    {
        _store->values = kOldSession;
        // The first of the three removes fails, which shows whether the other two are still
        // attempted.
        _store->failing = {"remove access_token"};

        awaitTask(_storage->clearSession());
        QVERIFY(_storage->usesMemoryFallback());
        // The other keys are still deleted, so the store holds no full session any more.
        QCOMPARE(_store->operations, kRemoves);
        // The token left behind is harmless to a later start: without login and id it reads as no
        // session.
        QCOMPARE(_store->values, (Values{{"access_token", "old-token"}}));
        QCOMPARE(awaitTask(_storage->readSession()), std::nullopt);

        _store->operations.clear();
        // Writes would succeed now, yet the storage stays in memory mode once it has fallen back,
        // so the log remains empty.
        save(*_storage, kNew);
        QCOMPARE(_store->operations, QStringList{});
        QCOMPARE(awaitTask(_storage->readSession()), std::optional(kNew));
    }

    // After falling back to memory, signing out clears the memory and still deletes what the
    // secure store holds, so that an older session does not come back at the next start.
    void clearInMemoryModeAlsoClearsStore()
    {
        _store->values = kOldSession;
        _store->unavailable = true;
        save(*_storage, kNew);
        QVERIFY(_storage->usesMemoryFallback());
        // The failed save left the older session whole in the store, and it would be restored at
        // the next start unless sign-out deletes it.
        QCOMPARE(_store->values, kOldSession);

        // The store works again, but the storage is still in memory mode. The removes expected
        // below are therefore an exception to leaving the store alone in that mode.
        _store->unavailable = false;
        _store->operations.clear();
        awaitTask(_storage->clearSession());
        QCOMPARE(_store->operations, kRemoves);
        QVERIFY(_store->values.isEmpty());
        QCOMPARE(awaitTask(_storage->readSession()), std::nullopt);
    }

    // Writes and removes both fail here. awaitTask rethrows a task's exception, so the test also
    // requires clearSession to swallow the store's error.
    void clearWithStoreUnavailableStillSignsOut()
    {
        _store->unavailable = true;
        save(*_storage, kNew);
        awaitTask(_storage->clearSession());
        QCOMPARE(awaitTask(_storage->readSession()), std::nullopt);
    }

    void onboardingFlag()
    {
        QCOMPARE(awaitTask(_storage->isOnboardingDone()), false);
        awaitTask(_storage->setOnboardingDone());
        QCOMPARE(awaitTask(_storage->isOnboardingDone()), true);

        // Stored as a boolean in the preferences, read again by the next run.
        QSettings prefs(settingsFile(), QSettings::IniFormat);
        QCOMPARE(prefs.value("onboarding_done"), QVariant(true));
        SessionStorage nextRun(_store, settingsFile());
        QCOMPARE(awaitTask(nextRun.isOnboardingDone()), true);
        // The flag never goes through the secure store, and signing out keeps it.
        awaitTask(nextRun.clearSession());
        QCOMPARE(awaitTask(nextRun.isOnboardingDone()), true);
        // The sign-out above did log its removes, so the log is filtered by name instead of being
        // compared with an empty list.
        QCOMPARE(_store->operations.filter("onboarding"), QStringList{});
    }
};

QTEST_GUILESS_MAIN(SessionStorageTest)
#include "session_storage_test.moc"
