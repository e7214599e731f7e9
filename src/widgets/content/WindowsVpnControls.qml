import QtQuick
import Vant.Theme
import Vant.Screens.State
import Vant.Widgets.Content

// The connection controls: the button, the status line and the tunnel's last failure text.
Column {
    id: root

    property bool active: false

    signal openSubscription()

    readonly property Item button: connectButton

    spacing: 0

    // The round button's Russian name: what a press does, or what it is busy with.
    function spokenLabel(state: int): string {
        switch (state) {
        case Vpn.VpnConnectionState.disconnected: return "Подключить VPN"
        case Vpn.VpnConnectionState.connecting: return "Подключение"
        case Vpn.VpnConnectionState.connected: return "Отключить VPN"
        case Vpn.VpnConnectionState.disconnecting: return "Отключение"
        }
        return "Подключить VPN снова"
    }

    WindowsVpnControlsState {
        id: logic
        objectName: "controlsState"
        controller: AppScope.controller
        router: AppScope.router
        active: root.active
        onOpenSubscription: root.openSubscription()
    }

    ConnectButton {
        id: connectButton
        objectName: "connectButton"
        anchors.horizontalCenter: parent.horizontalCenter
        label: logic.label
        spokenName: root.spokenLabel(logic.shownState)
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

    AlertText {
        id: errorLine
        objectName: "vpnErrorLine"
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(implicitWidth, 340)
        horizontalAlignment: Text.AlignHCenter
        text: logic.errorText
        font: AppTheme.monoFont(10, 500, 1.5)
        color: AppTheme.error
    }
}
