import QtQuick
import Vant.Theme
import Vant.Widgets
import Vant.Screens.State

// The route "/settings": the settings content under a title bar with a back arrow.
// The title bar and the content stand over one backdrop that fills the window.
VantBackdrop {
    id: root

    intensity: 1.0
    rings: false

    readonly property Item entry: content.entry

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
            id: content
            anchors.fill: parent
            // The renewal switch went away under the focus: the back arrow takes it.
            onFocusReleased: (keyboard) => titleBar.takeFocus(keyboard)
            inShell: false
        }
    }

    // Leaves the route: there is no back stack, so "previous" is the shell.
    function leave() {
        if (AppScope.router)
            AppScope.router.go("/home")
    }
}
