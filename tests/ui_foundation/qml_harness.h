#pragma once

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>

#include <memory>

namespace vant::test {

// Loads QML of the "Vant" module into a window of the given size.
class QmlHarness {
public:
    QmlHarness();
    ~QmlHarness();

    // Builds `body` (QML that may use the module's types) as the content of a shown window.
    // Answers the root item of `body`, or null with the errors printed.
    QQuickItem* load(const QString& body, QSize windowSize = {800, 600});
    QQuickWindow* window() const { return _window.get(); }
    QQmlEngine& engine() { return _engine; }

    // The object of that name in the loaded QML (the root included), or null.
    template <typename T = QQuickItem>
    T* find(const QString& objectName) const
    {
        if (!_root)
            return nullptr;
        if (_root->objectName() == objectName)
            return qobject_cast<T*>(_root.get());
        return _root->findChild<T*>(objectName);
    }

    // Renders one frame so that painted items paint.
    QImage render();

private:
    QQmlEngine _engine;
    std::unique_ptr<QQuickWindow> _window;
    std::unique_ptr<QQuickItem> _root;
};

// The item of that object name in the visual tree below `under` (depth first), or null.
// Items made by repeaters and loaders are found too, which findChild does not always do.
QQuickItem* findItem(QQuickItem* under, const QString& objectName);

// Loads the fonts and the controls style once per process.
void prepareUi();

}  // namespace vant::test
