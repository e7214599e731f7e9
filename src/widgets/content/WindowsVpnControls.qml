import QtQuick
import Vant
import Vant.Screens

// The connection controls: the button, the status line and the tunnel's last failure text.
Column {
    id: root

    property bool active: false

    signal openSubscription()

    spacing: 0

    WindowsVpnControlsState {
        id: state
        objectName: "controlsState"
        controller: AppScope.controller
        router: AppScope.router
        active: root.active
        onOpenSubscription: root.openSubscription()
    }

    ConnectButton {
        objectName: "connectButton"
        anchors.horizontalCenter: parent.horizontalCenter
        label: state.label
        connected: state.shownState === 2
        lit: state.lit
        spinning: state.spinning
        enabled: state.enabled
        onPressed: state.toggle()
    }

    Item { width: 1; height: 18 }

    Text {
        objectName: "statusLine"
        anchors.horizontalCenter: parent.horizontalCenter
        horizontalAlignment: Text.AlignHCenter
        text: state.statusLine
        font: AppTheme.monoFont(11, 500, 1.5)
        color: AppTheme.dimText
    }

    Item { width: 1; height: 10; visible: errorLine.visible }

    Text {
        id: errorLine
        objectName: "vpnErrorLine"
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(implicitWidth, 340)
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        visible: state.errorText.length > 0
        text: state.errorText
        font: AppTheme.monoFont(10, 500, 1.5)
        color: AppTheme.error
    }
}
