// The reference the client is measured against: a plain Qt Quick window with one text. It
// stamps its window shown and its frames like the client does ("vant.timing").
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QQmlApplicationEngine>
#include <QQuickWindow>

Q_LOGGING_CATEGORY(lcTiming, "vant.timing", QtWarningMsg)

int main(int argc, char** argv)
{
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
