// The reference the client is measured against: a plain Qt Quick window with one text, of
// the client's size, on the client's own scene graph (the software one) unless
// `--scene-graph opengl` asks for Qt Quick's default. It stamps its window shown and its
// frames like the client does ("vant.timing").
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QStringList>

#include <cstring>

Q_LOGGING_CATEGORY(lcTiming, "vant.timing", QtWarningMsg)

int main(int argc, char** argv)
{
    bool software = true;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--scene-graph") == 0)
            software = std::strcmp(argv[i + 1], "opengl") != 0;
    }
    // As the client chooses its scene graph: before the application object exists.
    if (software)
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QGuiApplication app(argc, argv);
    QQmlApplicationEngine engine;
    engine.loadData(R"(
import QtQuick
Window {
    width: 1024; height: 680; visible: true; title: "REFERENCE"
    color: "#06080C"
    Text { anchors.centerIn: parent; text: "Весь интернет."; color: "#F0F4FF"; font.pixelSize: 16 }
}
)");
    if (engine.rootObjects().isEmpty())
        return 1;
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    if (window->isVisible())
        qCDebug(lcTiming, "window shown");
    bool first = true;
    QObject::connect(window, &QQuickWindow::frameSwapped, window, [&first] {
        qCDebug(lcTiming, first ? "frame first" : "frame");
        first = false;
    }, Qt::DirectConnection);
    return app.exec();
}
