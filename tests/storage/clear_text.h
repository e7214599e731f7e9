#pragma once

#include <QString>
#include <QStringList>

namespace vant::test {

// The regular files under `dir` (hidden ones included) that contain `secret` in the clear:
// as UTF-8, as UTF-16 or Base64-encoded.
QStringList filesContaining(const QString& dir, const QString& secret);

}  // namespace vant::test
