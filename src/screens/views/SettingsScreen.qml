import QtQuick
import Vant
import Vant.Screens

// The route "/settings": the settings content under a title bar with a back arrow.
// The title bar and the content stand over one backdrop that fills the window.
VantBackdrop {
    id: root

    intensity: 1.0
    rings: false

    VantTitleBar {
        id: titleBar
        width: parent.width
        title: "SETTINGS"
        backButton: true
        onBack: root.leave()
    }

    Item {
        anchors.top: titleBar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom

        SettingsContent {
            anchors.fill: parent
            inShell: false
        }
    }

    // Leaves the route: there is no back stack, so "previous" is the shell.
    function leave() {
        if (AppScope.router)
            AppScope.router.go("/home")
    }
}
