import QtQuick
import QtQuick.Shapes

// A soft circular glow: a disc of `radius` whose colour fades out over `blur` around its edge
// (the look of a blurred circular shadow). Takes no input.
Item {
    id: root

    property real radius: 10
    property real blur: 8
    property color color: "white"
    property real strength: 1.0

    readonly property real outer: radius + blur
    width: 2 * outer
    height: 2 * outer

    Shape {
        anchors.fill: parent
        ShapePath {
            strokeWidth: -1
            fillGradient: RadialGradient {
                centerX: root.outer; centerY: root.outer; centerRadius: root.outer
                focalX: root.outer; focalY: root.outer
                GradientStop { position: 0; color: Qt.rgba(root.color.r, root.color.g, root.color.b, root.strength) }
                GradientStop { position: Math.max(0, (root.radius - root.blur / 2) / root.outer); color: Qt.rgba(root.color.r, root.color.g, root.color.b, root.strength) }
                GradientStop { position: root.radius / root.outer; color: Qt.rgba(root.color.r, root.color.g, root.color.b, root.strength / 2) }
                GradientStop { position: 1; color: Qt.rgba(root.color.r, root.color.g, root.color.b, 0) }
            }
            startX: 0; startY: root.outer
            PathArc { x: 2 * root.outer; y: root.outer; radiusX: root.outer; radiusY: root.outer }
            PathArc { x: 0; y: root.outer; radiusX: root.outer; radiusY: root.outer }
        }
    }
}
