import QtQuick
import QtQuick.Shapes
import Vant.Theme

// An indeterminate circular progress indicator of a given size and stroke. It turns only
// while it is visible in a shown window.
Item {
    id: root

    property real size: 22
    property real strokeWidth: 2
    property color color: AppTheme.accent
    readonly property bool spinning: visible && Window.window !== null
                                     && Window.visibility !== Window.Hidden
                                     && Window.visibility !== Window.Minimized

    implicitWidth: size
    implicitHeight: size

    Shape {
        id: arc
        anchors.fill: parent
        antialiasing: true
        layer.enabled: false

        ShapePath {
            strokeColor: root.color
            strokeWidth: root.strokeWidth
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            PathAngleArc {
                centerX: root.width / 2
                centerY: root.height / 2
                radiusX: (root.width - root.strokeWidth) / 2
                radiusY: (root.height - root.strokeWidth) / 2
                startAngle: -90
                sweepAngle: 270
            }
        }

        RotationAnimator on rotation {
            from: 0
            to: 360
            duration: 1100
            loops: Animation.Infinite
            running: root.spinning
        }
    }
}
