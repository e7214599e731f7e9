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
        id: logic
        objectName: "controlsState"
        controller: AppScope.controller
        router: AppScope.router
        active: root.active
        onOpenSubscription: root.openSubscription()
    }

    ConnectButton {
        objectName: "connectButton"
        anchors.horizontalCenter: parent.horizontalCenter
        label: logic.label
        status: logic.statusLine
        connected: logic.shownState === Vpn.VpnConnectionState.connected
        lit: logic.lit
        spinning: logic.spinning
        enabled: logic.enabled
        onClicked: logic.toggle()
    }

    Item { width: 1; height: 18 }

    Text {
        objectName: "statusLine"
        anchors.horizontalCenter: parent.horizontalCenter
        horizontalAlignment: Text.AlignHCenter
        text: logic.statusLine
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
        visible: logic.errorText.length > 0
        text: logic.errorText
        font: AppTheme.monoFont(10, 500, 1.5)
        color: AppTheme.error
    }
}
