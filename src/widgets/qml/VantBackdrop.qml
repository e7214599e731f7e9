import QtQuick
import Vant.Widgets

// The layered background of every screen, back to front: the still back (gradient, aurora and
// grain in one opaque layer), the expanding rings (only with `rings`), then the screen's
// content.
Item {
    id: root

    property real intensity: 1.0
    property bool rings: false
    default property alias content: contentLayer.data

    LiveBackground {
        objectName: "liveBackground"
        anchors.fill: parent
        intensity: root.intensity
    }

    Loader {
        objectName: "ringsLayer"
        anchors.fill: parent
        active: root.rings
        sourceComponent: VantExpandRings {
            centre: Qt.point(0.5, 0.38)
        }
    }

    Item {
        id: contentLayer
        anchors.fill: parent
    }
}
