import QtQuick
import Vant.Theme
import Vant.Widgets
import Vant.Screens.State

// The application shell: one window titled "VANT" in the dark theme, showing one screen per
// router location, with the message bar over it. The window service shows the window.
// The window itself is plain Qt Quick: its first frame (the backdrop) does not wait for the
// controls, which load with the screens (ShellContent.qml).
Window {
    id: window

    title: "VANT"
    visible: false
    width: AppScope.windowSize.width
    height: AppScope.windowSize.height
    minimumWidth: AppScope.minimumWindowSize.width
    minimumHeight: AppScope.minimumWindowSize.height

    color: AppTheme.background
    Behavior on color { ColorAnimation { duration: AppTheme.themeAnimationMs } }

    // Set after the first frame (see loadShell): until then the window shows the backdrop
    // alone, which costs a few milliseconds to build and draw, and the screens follow.
    property bool contentReady: false

    // Stands in for the screen until the screen is built, then goes with its picture (one of the
    // window's size), which nothing needs afterwards.
    Loader {
        anchors.fill: parent
        active: routes.status !== Loader.Ready
        sourceComponent: LiveBackground {
            objectName: "firstBackdrop"
            // The first screen's own: its backdrop then finds the picture painted already.
            intensity: AppScope.standInBackdropIntensity(
                AppScope.router ? AppScope.router.location : "/home",
                !!AppScope.controller && AppScope.controller.vpnState === Vpn.VpnConnectionState.connected)
        }
    }

    Loader {
        id: routes
        objectName: "routes"
        anchors.fill: parent
        focus: true
        // Not before the start-up knows its pane: a pane built for a location that the
        // start-up then leaves would be thrown away (the backdrop stays meanwhile).
        active: window.contentReady && (!AppScope.controller || AppScope.controller.startRouteKnown)
        // By its address: the controls load when the screens do, not with the window.
        source: "ShellContent.qml"
    }

    SnackBarHost {}
}
