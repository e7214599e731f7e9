import QtQuick
import Vant.Widgets

// The brand word with its gradient; with `mark`, the hexagon mark stands before it at a gap
// of 0.35 × its size.
Row {
    id: root

    property real letterSize: 36
    property real letterSpacing: 8
    property bool mark: false
    property real markSize: 28

    spacing: mark ? 0.35 * markSize : 0

    VantHexMark {
        objectName: "logoMark"
        visible: root.mark
        size: root.markSize
        anchors.verticalCenter: parent.verticalCenter
    }

    LogoWordmark {
        objectName: "logoWord"
        letterSize: root.letterSize
        letterSpacing: root.letterSpacing
        width: implicitWidth
        height: implicitHeight
        anchors.verticalCenter: parent.verticalCenter
    }
}
