#include "shell/qml_engine.h"

#include "shell/startup_trace.h"
#include "theme/accessible_items.h"
#include "theme/app_theme.h"
#include "theme/snack_bar_host.h"

#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>

namespace vant {

void chooseSceneGraph()
{
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

void configureQmlEngine(QQmlEngine& engine)
{
    installAccessibleItems();
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
}

QQuickWindow* loadShell(QQmlApplicationEngine& engine)
{
    AppTheme::loadFonts();
    stampPhase("fonts");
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
    auto* window = roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(roots.first());
    if (!window)
        return nullptr;
    // The window's first frame is its backdrop alone; the screens are built once it is on
    // screen, so the window never stands black while they load.
    QObject::connect(
        window, &QQuickWindow::frameSwapped, window,
        [window] {
            stampPhase("content");
            window->setProperty("contentReady", true);
        },
        Qt::ConnectionType(Qt::QueuedConnection | Qt::SingleShotConnection));
    return window;
}

}  // namespace vant
