import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl
import Vant

// The filled (primary) button: an Accent pill with a dark label. While `busy` it shows a
// progress ring instead of the label.
Button {
    id: control

    property bool busy: false

    leftPadding: 28
    rightPadding: 28
    topPadding: 16
    bottomPadding: 16
    leftInset: 0
    rightInset: 0
    topInset: 0
    bottomInset: 0
    font: AppTheme.displayFont(13, 700, 2)

    contentItem: Item {
        implicitWidth: label.implicitWidth
        implicitHeight: Math.max(label.implicitHeight, 22)
        Text {
            id: label
            anchors.centerIn: parent
            visible: !control.busy
            text: control.text
            font: control.font
            color: control.enabled ? AppTheme.background : AppTheme.dimText
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
        VantProgressRing {
            anchors.centerIn: parent
            visible: control.busy
            size: 22
            strokeWidth: 2
            color: AppTheme.background
        }
    }

    background: Rectangle {
        implicitHeight: 48
        radius: Math.min(100, height / 2)
        color: control.enabled ? AppTheme.accent : AppTheme.raisedSurface
        clip: true

        Ripple {
            anchors.fill: parent
            clipRadius: parent.radius
            pressed: control.pressed
            anchor: control
            active: control.down || control.visualFocus || control.hovered
            color: Qt.rgba(0, 0, 0, 0.12)
        }
    }
}
