import QtQuick
import Vant

// Shows the screen of the current location. A new location replaces the screen (the old one
// is destroyed); there is no stack.
Item {
    id: root

    property string location: "/home"
    readonly property string path: location.split("?")[0]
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
        sourceComponent: root.screenFor(root.path)
    }

    function screenFor(path) {
        switch (path) {
        case "/onboarding": return onboarding
        case "/auth": return auth
        case "/home": return home
        case "/paywall": return paywall
        case "/settings": return settings
        }
        return home
    }

    Component { id: onboarding; RoutePlaceholder { route: "/onboarding"; rings: true } }
    Component { id: auth; RoutePlaceholder { route: "/auth"; rings: true } }
    Component { id: home; RoutePlaceholder { route: "/home"; intensity: 0.75 } }
    Component { id: paywall; RoutePlaceholder { route: "/paywall" } }
    Component { id: settings; RoutePlaceholder { route: "/settings" } }
}
