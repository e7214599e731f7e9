import QtQuick
import QtQuick.Layouts
import Vant.Theme
import Vant.Widgets
import Vant.Screens.State
import Vant.Widgets.Content

// The main window of a signed-in user: the sidebar and the selected pane. Panes are switched
// without a transition; the pane left behind is destroyed.
VantBackdrop {
    id: root

    intensity: logic.backdropIntensity
    rings: false

    DesktopShellState {
        id: logic
        objectName: "shellState"
        controller: AppScope.controller
        router: AppScope.router
    }

    // Where the focus starts: the pane's first control, else the selected tile.
    readonly property Item entry: {
        const first = focusMemory.entryOf(pane.item)
        return first && first.visible && first.enabled ? first : null
    }

    FocusMemory { id: focusMemory }
    Timer {
        id: focusLater
        interval: 0
        onTriggered: root.placeFocus()
    }

    // A pane that opened by itself (not from its tile) takes the focus on its first control;
    // a control that went away under the focus leaves it on the selected tile.
    function placeFocus() {
        if (sidebar.holdsFocus())
            return
        if (!focusMemory.give(root.entry))
            sidebar.focusSelected(focusMemory.keyboard())
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0

        Sidebar {
            id: sidebar
            Layout.fillHeight: true
            Layout.preferredWidth: 228
            selectedIndex: logic.pane
            labels: logic.navLabels
            userLogin: logic.footer
            loading: logic.loading
            onSelect: (index) => logic.select(index)
        }

        Loader {
            id: pane
            objectName: "paneLoader"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.leftMargin: 8
            Layout.topMargin: 16
            Layout.rightMargin: 24
            Layout.bottomMargin: 16
            sourceComponent: logic.pane === DesktopShellState.Pane.subscription ? paywallPane
                             : logic.pane === DesktopShellState.Pane.settings ? settingsPane : homePane
            // Once the new pane's bindings have settled (its first control enabled or not).
            onLoaded: focusLater.restart()
        }
    }

    Component {
        id: homePane
        HomeContent {}
    }
    Component {
        id: paywallPane
        PaywallContent {}
    }

    // What the panes ask of the shell.
    Connections {
        target: pane.item as HomeContent
        function onOpenSubscription() { logic.openSubscription() }
    }
    Connections {
        target: pane.item as PaywallContent
        function onCompleted() { logic.paymentDone() }
    }
    Component {
        id: settingsPane
        SettingsContent {
            inShell: true
            onFocusReleased: (keyboard) => sidebar.focusSelected(keyboard)
        }
    }
}
