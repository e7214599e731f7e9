import QtQuick
import Vant.Theme
import Vant.Screens.State

// Shows the screen of the current location. A new location replaces the screen (the old one
// is destroyed); there is no stack.
Item {
    id: root

    property string location: "/home"
    // The router's own reading of a location, and the route whose screen it shows.
    readonly property string path: AppScope.pathOf(location)
    readonly property string shownRoute: AppScope.shownRoute(path)
    readonly property Item screen: (screensLoader.active ? screensLoader.item : loader.item) as Item

    // The real screens when the process provides them, placeholders otherwise.
    property string screensBase: AppScope.screensBase

    // A new screen takes the focus on its first control (its `entry`), so that the keyboard
    // goes on from there.
    FocusMemory { id: focusMemory }

    Loader {
        id: screensLoader
        objectName: "screensLoader"
        anchors.fill: parent
        focus: true
        active: root.screensBase !== ""
        source: AppScope.screenUrl(root.screensBase, root.path)
        onLoaded: focusMemory.give(focusMemory.entryOf(screensLoader.item))
    }

    Loader {
        id: loader
        objectName: "screenLoader"
        anchors.fill: parent
        focus: true
        active: !screensLoader.active
        sourceComponent: placeholder
        onLoaded: (loader.item as RoutePlaceholder).route = root.shownRoute
    }

    // A new route replaces the placeholder: the old one is destroyed.
    onShownRouteChanged: {
        loader.sourceComponent = null
        loader.sourceComponent = placeholder
    }

    Component {
        id: placeholder
        RoutePlaceholder {}
    }
}
