import QtQuick
import QtQuick.Templates as T
import Vant.Theme
import Vant.Screens.State

// What the window shows over its backdrop once its first frame is on screen: the screen of the
// router's location, in the client's type, which every control of the screens takes from here.
// The controls are the toolkit's templates, each drawn by the client's own QML: no style of the
// toolkit is loaded.
T.Control {
    id: root

    // The route's screen (null until it is built).
    readonly property Item screen: routeView.screen

    padding: 0
    focusPolicy: Qt.NoFocus
    font: AppTheme.displayFont(13, 500, 0)

    RouteView {
        id: routeView
        anchors.fill: parent
        focus: true
        location: AppScope.router ? AppScope.router.location : "/home"
    }
}
