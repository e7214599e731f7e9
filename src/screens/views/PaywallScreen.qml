import QtQuick
import QtQuick.Controls
import Vant
import Vant.Screens

// The route "/paywall": the subscription pane under a title bar.
Page {
    id: root

    background: null
    header: VantTitleBar { title: "SUBSCRIPTION" }

    VantBackdrop {
        anchors.fill: parent
        intensity: 1.0
        rings: false

        PaywallContent {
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
