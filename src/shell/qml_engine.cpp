#include "shell/qml_engine.h"

#include "theme/app_theme.h"
#include "theme/snack_bar_host.h"

#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>

namespace vant {

void configureQmlEngine(QQmlEngine& engine)
{
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
}

QQuickWindow* loadShell(QQmlApplicationEngine& engine)
{
    AppTheme::loadFonts();
    // The style can be chosen only before the first QML that uses the controls is loaded.
    static const bool styled = [] {
        QQuickStyle::setStyle(QStringLiteral("Material"));
        return true;
    }();
    Q_UNUSED(styled);
    SnackBarHost::install();
    configureQmlEngine(engine);
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Vant/Main.qml")));
    const QList<QObject*> roots = engine.rootObjects();
    return roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(roots.first());
}

}  // namespace vant
