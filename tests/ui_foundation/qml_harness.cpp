/*
 * Puts QML text into a shown window so that tests can look up its items and grab its pixels.
 * Construction prepares the process-wide fonts and style first, then the engine, then the window.
 * One harness can load several bodies in turn, each replacing the one before.
 */
#include "qml_harness.h"

#include "shell/qml_engine.h"
#include "theme/app_theme.h"
#include "theme/snack_bar_host.h"

#include <QQmlComponent>
#include <QTest>

namespace vant::test {

QQuickItem* findItem(QQuickItem* under, const QString& objectName)
{
    if (!under)
        return nullptr;
    // Searches a child's whole subtree before its next sibling; `under` itself is not compared.
    for (QQuickItem* child : under->childItems()) {
        if (child->objectName() == objectName)
            return child;
        if (QQuickItem* found = findItem(child, objectName))
            return found;
    }
    return nullptr;
}

void prepareUi()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    AppTheme::loadFonts();
    SnackBarHost::install();
}

QmlHarness::QmlHarness()
{
    prepareUi();
    configureQmlEngine(_engine);
    _window = std::make_unique<QQuickWindow>();
}

QmlHarness::~QmlHarness()
{
    _root.reset();
    _window.reset();
}

QQuickItem* QmlHarness::load(const QString& body, QSize windowSize)
{
    // Dropped first, so after a failed load find() answers null and not an item of the previous
    // body.
    _root.reset();
    _window->resize(windowSize);
    const QString source = QStringLiteral("import QtQuick\nimport QtQuick.Layouts\n"
                                          "import Vant.Theme\nimport Vant.Widgets\nimport Vant.Screens.State\nimport Vant\n")
                           + body;
    QQmlComponent component(&_engine);
    component.setData(source.toUtf8(), QUrl(QStringLiteral("qrc:/test/Fixture.qml")));
    QObject* created = component.create();
    if (!created) {
        qWarning().noquote() << component.errorString();
        return nullptr;
    }
    auto* item = qobject_cast<QQuickItem*>(created);
    if (!item) {
        delete created;
        return nullptr;
    }
    _root.reset(item);
    item->setParentItem(_window->contentItem());
    item->setSize(windowSize);
    _window->show();
    if (!QTest::qWaitForWindowExposed(_window.get()))
        qWarning("the test window was not exposed");
    return item;
}

QImage QmlHarness::render()
{
    return _window->grabWindow();
}

}  // namespace vant::test
