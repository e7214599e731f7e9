/*
 * Runs each store operation as one QtKeychain job and turns its callback into a coroutine result.
 * The public methods create the job for their service, and runJob configures it, starts it and
 * hands back a JobOutcome. runJob does not throw on a keyring error: each method decides which
 * errors are normal for it and throws the rest as a SecureStoreError built by failure.
 */
#include "core/storage/keychain_secure_store.h"

#include <QCoro/QCoroSignal>
#include <qt6keychain/keychain.h>

namespace vant {

namespace {

QString errorName(QKeychain::Error error)
{
    switch (error) {
    case QKeychain::NoError: return QStringLiteral("NoError");
    case QKeychain::EntryNotFound: return QStringLiteral("EntryNotFound");
    case QKeychain::CouldNotDeleteEntry: return QStringLiteral("CouldNotDeleteEntry");
    case QKeychain::AccessDeniedByUser: return QStringLiteral("AccessDeniedByUser");
    case QKeychain::AccessDenied: return QStringLiteral("AccessDenied");
    case QKeychain::NoBackendAvailable: return QStringLiteral("NoBackendAvailable");
    case QKeychain::NotImplemented: return QStringLiteral("NotImplemented");
    case QKeychain::OtherError: return QStringLiteral("OtherError");
    }
    // Reached only by a value without a case above, which then shows as its number.
    return QStringLiteral("error %1").arg(int(error));
}

struct JobOutcome {
    QKeychain::Error error = QKeychain::NoError;
    QString errorString;
    QString text;
};

// Starts a configured job and waits for it. The job deletes itself after it finished, so
// everything needed from it is copied out the moment it reports.
template <typename JobT>
QCoro::Task<JobOutcome> runJob(JobT* job, QString key)
{
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->setKey(key);
    // Shared with the handler below, so the handler still has a valid place to write if this
    // coroutine is destroyed while the job is running.
    auto outcome = std::make_shared<JobOutcome>();
    // Connected before the awaiter because Qt calls handlers in the order of connection: the
    // outcome is filled before the coroutine resumes. After that the job must not be touched.
    QObject::connect(job, &QKeychain::Job::finished, job, [outcome](QKeychain::Job* finished) {
        outcome->error = finished->error();
        outcome->errorString = finished->errorString();
        if constexpr (std::is_same_v<JobT, QKeychain::ReadPasswordJob>) {
            if (finished->error() == QKeychain::NoError)
                outcome->text = static_cast<QKeychain::ReadPasswordJob*>(finished)->textData();
        }
    });
    // The signal awaiter is in place before the job can report (jobs start from the event loop).
    auto done = qCoro(job, &QKeychain::Job::finished);
    job->start();
    co_await std::move(done);
    co_return std::move(*outcome);
}

SecureStoreError failure(const char* operation, const QString& key, const JobOutcome& outcome)
{
    // The reason reads "AccessDenied (text)" when the keyring gives a text of its own, and just
    // "AccessDenied" when it does not.
    QString reason = errorName(outcome.error);
    if (!outcome.errorString.isEmpty())
        reason += QStringLiteral(" (%1)").arg(outcome.errorString);
    return SecureStoreError(QString::fromLatin1(operation), key, reason);
}

}  // namespace

KeychainSecureStore::KeychainSecureStore(QString service) : _service(std::move(service)) {}

QCoro::Task<std::optional<QString>> KeychainSecureStore::read(QString key)
{
    const JobOutcome outcome = co_await runJob(new QKeychain::ReadPasswordJob(_service), key);
    // A missing entry is an ordinary answer, kept apart from a keyring that failed.
    if (outcome.error == QKeychain::EntryNotFound)
        co_return std::nullopt;
    if (outcome.error != QKeychain::NoError)
        throw failure("read", key, outcome);
    co_return outcome.text;
}

QCoro::Task<void> KeychainSecureStore::write(QString key, QString value)
{
    auto* job = new QKeychain::WritePasswordJob(_service);
    // The value must be set before runJob, which starts the job and knows only the settings common
    // to the three kinds.
    job->setTextData(value);
    const JobOutcome outcome = co_await runJob(job, key);
    if (outcome.error != QKeychain::NoError)
        throw failure("write", key, outcome);
}

QCoro::Task<void> KeychainSecureStore::remove(QString key)
{
    const JobOutcome outcome = co_await runJob(new QKeychain::DeletePasswordJob(_service), key);
    // An entry that is already gone counts as removed; otherwise clearing an empty session would
    // throw for every key and push SessionStorage into its memory fallback.
    if (outcome.error != QKeychain::NoError && outcome.error != QKeychain::EntryNotFound)
        throw failure("delete", key, outcome);
}

}  // namespace vant
