#pragma once

#include <QStringList>

#include <functional>
#include <future>

class QQmlApplicationEngine;
class QQmlComponent;
class QQmlEngine;
class QQuickItem;
class QString;
class QQuickWindow;

namespace vant {

// Picks the scene graph before the first window: the software one, which repaints only the
// areas that changed (the client's screens are still but for two faint rings) and maps no
// GPU or rasteriser libraries. The painted items draw for it alone (widgets/painted_items.h).
void chooseSceneGraph();

// The item of that object name in the visual tree below `under` (depth first, `under`
// included), or null: items made by loaders are found too.
QQuickItem* findNamedItem(QQuickItem* under, const QString& name);

// Lets an engine find the client's QML modules, which live in the resources under /qt/qml.
void configureQmlEngine(QQmlEngine& engine);

// Prepares the type, then loads the application shell (hidden) into
// `engine`; answers its window, or null when it could not be built. The window shows its
// backdrop first; the screens are built after its first frame.
QQuickWindow* loadShell(QQmlApplicationEngine& engine);

// The toolkit's QML modules that the screens import and whose plug-ins are libraries of their own
// (the controls' templates, layouts, shapes), as import URIs.
QStringList screenPluginModules();

// The plug-in library that a QML module's qmldir names ("plugin NAME", "optional plugin NAME"),
// in the first of `importPaths` that has the module, as QLibrary takes it (no prefix or suffix);
// empty when that module has no plug-in or no path has it.
QString qmlPluginLibrary(const QString& module, const QStringList& importPaths);

// Loads the plug-in libraries of those modules (found through `importPaths`, the engine's) and
// keeps them loaded for the process; answers how many it loaded. Thread-safe: the engine later
// takes the same libraries already mapped and relocated, instead of loading them on the GUI
// thread while the first screen is built.
int preloadScreenPlugins(const QStringList& importPaths);

// The same shell, loaded beside the rest of the start-up: the bundled fonts are registered and
// the screens' plug-ins loaded on workers, and the shell's QML is compiled on the engine's loader
// thread from the moment it is made, while the GUI thread goes on (the app root must exist
// before the window is built).
class ShellLoader {
public:
    explicit ShellLoader(QQmlEngine& engine);
    ~ShellLoader();
    ShellLoader(const ShellLoader&) = delete;
    ShellLoader& operator=(const ShellLoader&) = delete;

    // Builds the window once the fonts are registered and the QML is compiled (at once when
    // both are done), on the GUI thread, then calls `built` with it, or with null when it could
    // not be built. Called once.
    void whenBuilt(std::function<void(QQuickWindow*)> built);

private:
    QQmlEngine* _engine;
    std::future<bool> _fonts;
    std::future<int> _plugins;
    QQmlComponent* _component = nullptr;
};

// Calls `shown` once, on the GUI thread, when the shell's window has put its first screen on the
// display: after the first frame drawn since the backdrop that stands in for the screen went
// away (hidden or destroyed). What the first screen does not need waits for this.
void afterFirstScreen(QQuickWindow* window, std::function<void()> shown);

}  // namespace vant
