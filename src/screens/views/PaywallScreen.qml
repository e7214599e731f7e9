import QtQuick
import Vant.Theme
import Vant.Widgets
import Vant.Screens.State

// The route "/paywall": the subscription pane under a title bar.
// The title bar and the content stand over one backdrop that fills the window.
VantBackdrop {
    id: root

    intensity: 1.0
    rings: false

    readonly property Item entry: content.entry

    VantTitleBar {
        id: titleBar
        width: parent.width
        title: "SUBSCRIPTION"
    }

    Item {
        anchors.top: titleBar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom

        PaywallContent {
            id: content
            anchors.fill: parent
            onCompleted: root.leave()
        }
    }

    // Leaves the route: there is no back stack, so "previous" is the shell.
    function leave() {
        if (AppScope.router)
            AppScope.router.go("/home")
    }
}
