#include "shell/qml_engine.h"

#include <QQmlEngine>

namespace vant {

void configureQmlEngine(QQmlEngine& engine)
{
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
}

}  // namespace vant
