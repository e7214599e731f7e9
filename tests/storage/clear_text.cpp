/*
 * Walks a directory tree, reads each file it can open whole and lists the paths whose bytes hold
 * the secret in one of several encodings.
 */
#include "clear_text.h"

#include <QDirIterator>
#include <QFile>

namespace vant::test {

QStringList filesContaining(const QString& dir, const QString& secret)
{
    const QByteArray utf8 = secret.toUtf8();
    const QByteArray utf16(reinterpret_cast<const char*>(secret.utf16()), secret.size() * 2);
    // Without its trailing "=" the Base64 needle matches padded and unpadded text alike.
    const QList<QByteArray> needles{utf8, utf16, utf8.toBase64(QByteArray::OmitTrailingEquals)};

    QStringList found;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray content = file.readAll();
        for (const QByteArray& needle : needles) {
            if (content.contains(needle)) {
                found << path;
                // One hit is enough; going on could list the same path twice.
                break;
            }
        }
    }
    return found;
}

}  // namespace vant::test
