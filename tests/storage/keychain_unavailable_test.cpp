// The keyring store when no Secret Service can be reached: no session bus at all.
#include "clear_text.h"
#include "core/storage/keychain_secure_store.h"
#include "core/storage/session_storage.h"
#include "support/await.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

using vant::KeychainSecureStore;
using vant::SecureStoreError;
using vant::SessionStorage;
using vant::StoredSession;
using vant::test::awaitTask;
using vant::test::filesContaining;

// Tests two layers in turn: the bare store, which must report each failed operation as a
// SecureStoreError, and SessionStorage above it, which must absorb such failures and hold the
// session in memory. The environment set in initTestCase belongs to the whole process, so both
// tests run under it.
class KeychainUnavailableTest : public QObject {
    Q_OBJECT

    QTemporaryDir _home;
    QTemporaryDir _runtime;

private slots:
    // Before the first keychain call: no bus address, no bus socket in the runtime
    // directory and no display to start one from; HOME is a fresh directory to search.
    void initTestCase()
    {
        QVERIFY(_home.isValid() && _runtime.isValid());
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        qunsetenv("DISPLAY");
        qunsetenv("WAYLAND_DISPLAY");
        // With these two unset, Qt derives its config and data directories from HOME, so
        // preferences land under _home, where the last test searches.
        qunsetenv("XDG_CONFIG_HOME");
        qunsetenv("XDG_DATA_HOME");
        qputenv("XDG_RUNTIME_DIR", _runtime.path().toUtf8());
        qputenv("HOME", _home.path().toUtf8());
        // If Qt resolved another home directory, searching _home would prove nothing; a failure
        // here skips the tests.
        QCOMPARE(QDir::homePath(), _home.path());
        QCoreApplication::setOrganizationName("VANT");
        QCoreApplication::setApplicationName("VANT");
    }

    // Each string both selects the call and is the text expected from error.operation(), so the
    // row for remove() is named "delete".
    void storeReportsFailure_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::newRow("read") << "read";
        QTest::newRow("write") << "write";
        QTest::newRow("delete") << "delete";
    }

    void storeReportsFailure()
    {
        QFETCH(QString, operation);
        KeychainSecureStore store("VANT-test");
        // Unique for each row, so finding it in the error text can only mean that the value
        // leaked. It reaches the store in the "write" row only.
        const QString value = "secret-" + QUuid::createUuid().toString(QUuid::WithoutBraces);
        try {
            if (operation == "read")
                awaitTask(store.read("entry"));
            else if (operation == "write")
                awaitTask(store.write("entry", value));
            else
                awaitTask(store.remove("entry"));
            QFAIL("the store answered without a keyring");
        } catch (const SecureStoreError& error) {
            QCOMPARE(error.operation(), operation);
            QCOMPARE(error.key(), QString("entry"));
            QVERIFY2(!error.description().contains(value), qPrintable(error.description()));
        }
    }

    void sessionIsKeptInMemoryOnly()
    {
        const StoredSession session{"tok-" + QUuid::createUuid().toString(QUuid::WithoutBraces), "user", "77"};
        SessionStorage storage;
        // The read fails underneath, yet answers "no session" without switching to memory; the
        // failed save below is what switches.
        QCOMPARE(awaitTask(storage.readSession()), std::nullopt);
        QVERIFY(!storage.usesMemoryFallback());

        awaitTask(storage.saveSession(session.login, session.accessToken, session.userId));
        QVERIFY(storage.usesMemoryFallback());
        QCOMPARE(awaitTask(storage.readSession()), std::optional(session));
        // Done before the file searches so that they also cover whatever this call puts on disk.
        awaitTask(storage.setOnboardingDone());

        // Nothing survives the run, and nothing was written in the clear.
        QCOMPARE(awaitTask(SessionStorage().readSession()), std::nullopt);
        QCOMPARE(filesContaining(_home.path(), session.accessToken), QStringList{});
        // QTemporaryDir creates its directories under the temp path by default, so this wider
        // search also takes in _runtime.
        QCOMPARE(filesContaining(QDir::tempPath(), session.accessToken), QStringList{});

        // The store is still unreachable here, so this must forget the session in memory without
        // throwing.
        awaitTask(storage.clearSession());
        QCOMPARE(awaitTask(storage.readSession()), std::nullopt);
    }
};

QTEST_GUILESS_MAIN(KeychainUnavailableTest)
#include "keychain_unavailable_test.moc"
