import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Vant.Theme
import Vant.Screens.State

// What the window shows over its backdrop once its first frame is on screen: the screen of the
// router's location, in the controls' dark theme and the client's type, which every control
// of the screens takes from here.
Control {
    id: root

    // The route's screen (null until it is built).
    readonly property Item screen: routeView.screen

    padding: 0
    focusPolicy: Qt.NoFocus

    Material.theme: Material.Dark
    Material.primary: AppTheme.accent
    Material.accent: AppTheme.accent
    Material.background: AppTheme.background
    Material.foreground: AppTheme.text
    font: AppTheme.displayFont(13, 500, 0)

    RouteView {
        id: routeView
        anchors.fill: parent
        focus: true
        location: AppScope.router ? AppScope.router.location : "/home"
    }
}
