import QtQuick
import Vant

// The aurora in a layer of its own. Where its parent gives it no size, it takes the window's.
Item {
    id: root

    property real intensity: 1.0

    implicitWidth: Window.width
    implicitHeight: Window.height

    AuroraLayer {
        objectName: "aurora"
        anchors.fill: parent
        intensity: root.intensity
    }
}
