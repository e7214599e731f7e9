#include "shell/qml_engine.h"

#include "shell/startup_trace.h"
#include "theme/accessible_items.h"
#include "theme/app_theme.h"
#include "theme/snack_bar_host.h"

#include <QFile>
#include <QLibrary>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>

#include <array>
#include <atomic>
#include <memory>
#include <utility>

namespace vant {

QQuickItem* findNamedItem(QQuickItem* under, const QString& name)
{
    if (!under)
        return nullptr;
    if (under->objectName() == name)
        return under;
    const QList<QQuickItem*> children = under->childItems();
    for (QQuickItem* child : children) {
        if (QQuickItem* found = findNamedItem(child, name))
            return found;
    }
    return nullptr;
}

void chooseSceneGraph()
{
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

void configureQmlEngine(QQmlEngine& engine)
{
    installAccessibleItems();
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
}

QStringList screenPluginModules()
{
    return {QStringLiteral("QtQuick.Templates"), QStringLiteral("QtQuick.Layouts"), QStringLiteral("QtQuick.Shapes")};
}

QString qmlPluginLibrary(const QString& module, const QStringList& importPaths)
{
    const QString relative = QString(module).replace(u'.', u'/');
    for (const QString& path : importPaths) {
        const QString dir = path + u'/' + relative;
        QFile qmldir(dir + QStringLiteral("/qmldir"));
        if (!qmldir.open(QIODevice::ReadOnly | QIODevice::Text))
            continue;
        while (!qmldir.atEnd()) {
            QStringList words = QString::fromUtf8(qmldir.readLine()).simplified().split(u' ');
            if (words.value(0) == QLatin1String("optional"))
                words.removeFirst();
            if (words.size() >= 2 && words[0] == QLatin1String("plugin"))
                return dir + u'/' + words[1];
        }
        return {};
    }
    return {};
}

int preloadScreenPlugins(const QStringList& importPaths)
{
    int loaded = 0;
    for (const QString& module : screenPluginModules()) {
        const QString file = qmlPluginLibrary(module, importPaths);
        if (file.isEmpty())
            continue;
        // Never unloaded: the engine takes the same library, and it stays for the process.
        QLibrary library(file);
        if (library.load())
            ++loaded;
    }
    return loaded;
}

namespace {

QUrl shellUrl()
{
    return QUrl(QStringLiteral("qrc:/qt/qml/Vant/Main.qml"));
}

void prepareEngine(QQmlEngine& engine)
{
    SnackBarHost::install();
    configureQmlEngine(engine);
}

// The shell's window among what the engine built, set to show its screens after its first frame.
QQuickWindow* shellWindow(QObject* built)
{
    auto* window = qobject_cast<QQuickWindow*>(built);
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

}  // namespace

QQuickWindow* loadShell(QQmlApplicationEngine& engine)
{
    AppTheme::loadFonts();
    stampPhase("fonts");
    prepareEngine(engine);
    engine.load(shellUrl());
    const QList<QObject*> roots = engine.rootObjects();
    return shellWindow(roots.isEmpty() ? nullptr : roots.first());
}

ShellLoader::ShellLoader(QQmlEngine& engine)
    : _engine(&engine), _fonts(std::async(std::launch::async, [] { return AppTheme::loadFonts(); }))
{
    prepareEngine(engine);
    // Only files are read there: the import paths are the engine's, taken here.
    _plugins = std::async(std::launch::async, [paths = engine.importPathList()] { return preloadScreenPlugins(paths); });
    _component = new QQmlComponent(&engine, shellUrl(), QQmlComponent::Asynchronous, &engine);
    // What the window shows after its first frame (the screens and the controls they use) is
    // compiled next on the loader thread, while the window is made and drawn; the engine keeps
    // it compiled.
    new QQmlComponent(&engine, QUrl(QStringLiteral("qrc:/qt/qml/Vant/ShellContent.qml")), QQmlComponent::Asynchronous,
                      &engine);
}

ShellLoader::~ShellLoader()
{
    // The workers never outlive their loader.
    if (_fonts.valid())
        _fonts.wait();
    if (_plugins.valid())
        _plugins.wait();
}

void ShellLoader::whenBuilt(std::function<void(QQuickWindow*)> built)
{
    const auto build = [this, built = std::move(built)] {
        _fonts.get();
        stampPhase("fonts");
        QObject* object = _component->isReady() ? _component->create() : nullptr;
        if (object) {
            // The engine keeps the window, as it keeps what it loads itself.
            static_cast<QObject*>(object)->setParent(_engine);
        } else {
            for (const QQmlError& error : _component->errors())
                qWarning("%s", qPrintable(error.toString()));
        }
        _component->deleteLater();
        _component = nullptr;
        built(shellWindow(object));
    };
    if (!_component->isLoading()) {
        build();
        return;
    }
    QObject::connect(_component, &QQmlComponent::statusChanged, _component,
                     [this, build](QQmlComponent::Status status) {
                         if (status != QQmlComponent::Loading)
                             build();
                     });
}

void afterFirstScreen(QQuickWindow* window, std::function<void()> shown)
{
    auto pending = std::make_shared<std::function<void()>>(std::move(shown));
    // A frame carries what the scene held when it was synchronised: the first frame swapped after
    // a synchronisation that followed the backdrop's going away shows the screen.
    const auto afterNextFrame = [window, pending] {
        auto synced = std::make_shared<std::atomic_bool>(false);
        QObject::connect(
            window, &QQuickWindow::afterSynchronizing, window, [synced] { *synced = true; },
            Qt::ConnectionType(Qt::DirectConnection | Qt::SingleShotConnection));
        auto swapped = std::make_shared<QMetaObject::Connection>();
        *swapped = QObject::connect(
            window, &QQuickWindow::frameSwapped, window,
            [window, synced, swapped, pending] {
                if (!*synced)
                    return;
                QObject::disconnect(*swapped);
                QMetaObject::invokeMethod(
                    window,
                    [pending] {
                        if (auto call = std::exchange(*pending, {}))
                            call();
                    },
                    Qt::QueuedConnection);
            },
            Qt::DirectConnection);
        window->update();
    };
    QQuickItem* backdrop = findNamedItem(window->contentItem(), QStringLiteral("firstBackdrop"));
    if (!backdrop || !backdrop->isVisible()) {
        afterNextFrame();
        return;
    }
    // Whichever comes first: the backdrop hidden, or destroyed.
    auto watches = std::make_shared<std::array<QMetaObject::Connection, 2>>();
    auto seen = std::make_shared<bool>(false);
    const auto gone = [watches, seen, afterNextFrame] {
        if (std::exchange(*seen, true))
            return;
        for (QMetaObject::Connection& watch : *watches)
            QObject::disconnect(watch);
        afterNextFrame();
    };
    (*watches)[0] = QObject::connect(backdrop, &QQuickItem::visibleChanged, window, [backdrop, gone] {
        if (!backdrop->isVisible())
            gone();
    });
    (*watches)[1] = QObject::connect(backdrop, &QObject::destroyed, window, gone);
}

}  // namespace vant
