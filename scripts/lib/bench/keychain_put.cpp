// Stores entries in the secure store under one service: vant_bench_keychain <service>, with
// "key=value" lines on standard input (values never pass on the command line).
#include <QCoreApplication>
#include <QTextStream>
#include <qt6keychain/keychain.h>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: vant_bench_keychain <service> < key=value lines\n");
        return 2;
    }
    const QString service = QString::fromLocal8Bit(argv[1]);
    QTextStream in(stdin);
    int failures = 0;
    QString line;
    while (in.readLineInto(&line)) {
        const qsizetype eq = line.indexOf(u'=');
        if (eq <= 0)
            continue;
        QKeychain::WritePasswordJob job(service);
        job.setAutoDelete(false);
        job.setKey(line.left(eq));
        job.setTextData(line.mid(eq + 1));
        QEventLoop loop;
        QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
        job.start();
        loop.exec();
        if (job.error() != QKeychain::NoError) {
            std::fprintf(stderr, "could not store %s: %s\n", qPrintable(line.left(eq)), qPrintable(job.errorString()));
            ++failures;
        }
    }
    return failures ? 1 : 0;
}
