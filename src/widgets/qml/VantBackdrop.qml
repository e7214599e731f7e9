import QtQuick
import Vant

// The layered background of every screen, back to front: the radial gradient, the aurora,
// the expanding rings (only with `rings`), the grain, then the screen's content.
Item {
    id: root

    property real intensity: 1.0
    property bool rings: false
    default property alias content: contentLayer.data

    BackdropGradient {
        anchors.fill: parent
    }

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

    VantNoiseOverlay {
        anchors.fill: parent
    }

    Item {
        id: contentLayer
        anchors.fill: parent
    }
}
