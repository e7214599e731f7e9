import QtQuick
import Vant.Theme

// The window's message bar: floats 12 above the bottom edge (plus the window's bottom inset)
// and 12 from both sides, showing the message that the window's queue holds.
Item {
    id: root

    property real bottomInset: 0
    readonly property SnackBarQueue queue: Window.window ? AppSnackBar.queueFor(root) : null
    readonly property bool showing: queue !== null && queue.showing

    anchors.fill: parent
    z: 1000

    Rectangle {
        id: bar
        objectName: "messageBar"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        anchors.bottomMargin: root.bottomInset + 12
        height: message.implicitHeight + 28
        radius: 14
        color: AppTheme.raisedSurface
        border.width: 1
        border.color: AppTheme.accent25
        visible: root.showing || opacity > 0
        opacity: root.showing ? 1 : 0
        Behavior on opacity { NumberAnimation { duration: 150 } }

        AlertText {
            id: message
            objectName: "messageText"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            text: root.queue ? root.queue.current : ""
            // Announced while the bar shows it (the text stays while the bar fades out).
            visible: root.showing
            font: AppTheme.monoFont(12, 500, 1.5)
            color: AppTheme.accent
        }
    }
}
