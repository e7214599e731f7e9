// The keyring store against a real Secret Service (gnome-keyring in a private D-Bus
// session, see with-keyring.sh).
#include "clear_text.h"
#include "core/storage/keychain_secure_store.h"
#include "core/storage/session_storage.h"
#include "support/await.h"

#include <QCoreApplication>
#include <QDir>
#include <QSettings>
#include <QTest>
#include <QUuid>

using vant::KeychainSecureStore;
using vant::SessionStorage;
using vant::StoredSession;
using vant::test::awaitTask;
using vant::test::filesContaining;

class KeychainStoreTest : public QObject {
    Q_OBJECT

    QString _home;

private slots:
    void initTestCase()
    {
        QVERIFY2(!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"),
                 "run under with-keyring.sh: it provides the session bus and the keyring");
        _home = QDir::homePath();
        QVERIFY2(_home.startsWith(QDir::tempPath()), "HOME must be the wrapper's temporary directory");
        QCoreApplication::setOrganizationName("VANT");
        QCoreApplication::setApplicationName("VANT");
    }

    void entryRoundTrip()
    {
        KeychainSecureStore store("VANT-test");
        const QString key = "entry";
        const QString value = "значение " + QUuid::createUuid().toString();

        QCOMPARE(awaitTask(store.read(key)), std::nullopt);
        awaitTask(store.write(key, value));
        QCOMPARE(awaitTask(store.read(key)), std::optional(value));
        // Another store object (as in the next run) reads the same entry.
        QCOMPARE(awaitTask(KeychainSecureStore("VANT-test").read(key)), std::optional(value));
        // A different service does not see it.
        QCOMPARE(awaitTask(KeychainSecureStore("VANT-other").read(key)), std::nullopt);

        awaitTask(store.write(key, "second"));
        QCOMPARE(awaitTask(store.read(key)), std::optional(QString("second")));

        awaitTask(store.remove(key));
        QCOMPARE(awaitTask(store.read(key)), std::nullopt);
        // Deleting an entry that is not there is not a failure.
        awaitTask(store.remove(key));
    }

    void sessionIsKeptInTheKeyringOnly()
    {
        const StoredSession session{"tok-" + QUuid::createUuid().toString(QUuid::WithoutBraces),
                                    "пользователь@example.org", "1234"};
        {
            SessionStorage storage;
            awaitTask(storage.saveSession(session.login, session.accessToken, session.userId));
            QVERIFY(!storage.usesMemoryFallback());
            awaitTask(storage.setOnboardingDone());
        }

        // The next run reads it back from the keyring.
        SessionStorage nextRun;
        QCOMPARE(awaitTask(nextRun.readSession()), std::optional(session));
        QCOMPARE(awaitTask(nextRun.isOnboardingDone()), true);

        // The preferences live under HOME, so the search below covers them too.
        const QString prefs = QSettings().fileName();
        QVERIFY2(QFile::exists(prefs) && prefs.startsWith(_home), qPrintable(prefs));
        QCOMPARE(QSettings().allKeys(), QStringList{"onboarding_done"});
        QCOMPARE(filesContaining(_home, session.accessToken), QStringList{});
        // The search itself finds a token that is written in the clear.
        QFile probe(_home + "/probe.txt");
        QVERIFY(probe.open(QIODevice::WriteOnly));
        probe.write(session.accessToken.toUtf8().toBase64());
        probe.close();
        QCOMPARE(filesContaining(_home, session.accessToken), QStringList{probe.fileName()});
        QVERIFY(probe.remove());

        awaitTask(nextRun.clearSession());
        QVERIFY(!nextRun.usesMemoryFallback());
        KeychainSecureStore raw("VANT");
        const QStringList keys{"access_token", "user_login", "user_id"};
        for (const QString& key : keys)
            QCOMPARE(awaitTask(raw.read(key)), std::nullopt);
        QCOMPARE(awaitTask(SessionStorage().readSession()), std::nullopt);
    }

    // A partial session in the keyring is no session and stays where it is.
    void partialSessionIsLeftInPlace()
    {
        KeychainSecureStore raw("VANT");
        awaitTask(raw.write("access_token", "partial-token"));
        awaitTask(raw.write("user_login", "partial"));

        SessionStorage storage;
        QCOMPARE(awaitTask(storage.readSession()), std::nullopt);
        QCOMPARE(awaitTask(raw.read("access_token")), std::optional(QString("partial-token")));
        QCOMPARE(awaitTask(raw.read("user_login")), std::optional(QString("partial")));

        awaitTask(storage.saveSession("full", "full-token", "5"));
        QCOMPARE(awaitTask(SessionStorage().readSession()), std::optional(StoredSession{"full-token", "full", "5"}));
        awaitTask(storage.clearSession());
    }
};

QTEST_GUILESS_MAIN(KeychainStoreTest)
#include "keychain_store_test.moc"
