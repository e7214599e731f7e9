import QtQuick
import QtQuick.Shapes

// A small outline icon drawn from a path on a 24 × 24 grid, scaled to `size`.
Item {
    id: root

    property string name
    property real size: 18
    property color color: "white"

    readonly property var paths: ({
        "person": "M12 12 A4 4 0 1 0 12 4 A4 4 0 1 0 12 12 M4 21 C4 16.5 7.5 14 12 14 C16.5 14 20 16.5 20 21",
        "key": "M8 15 A4 4 0 1 0 8 7 A4 4 0 1 0 8 15 M12 11 L21 11 M18 11 L18 14 M21 11 L21 14",
        "home": "M3 11 L12 4 L21 11 M5 9.5 L5 20 L19 20 L19 9.5 M10 20 L10 14 L14 14 L14 20",
        "card": "M3 6 L21 6 L21 18 L3 18 Z M3 10 L21 10 M6 14.5 L11 14.5",
        "gear": "M12 15 A3 3 0 1 0 12 9 A3 3 0 1 0 12 15 M12 2.5 L12 5.5 M12 18.5 L12 21.5 M2.5 12 L5.5 12 M18.5 12 L21.5 12 M5.3 5.3 L7.4 7.4 M16.6 16.6 L18.7 18.7 M5.3 18.7 L7.4 16.6 M16.6 7.4 L18.7 5.3 M12 18 A6 6 0 1 0 12 6 A6 6 0 1 0 12 18",
        "devices": "M2 5 L16 5 L16 15 L2 15 Z M6 19 L12 19 M9 15 L9 19 M17 9 L22 9 L22 20 L17 20 Z",
        "infinity": "M12 12 C9.5 8 5 8 5 12 C5 16 9.5 16 12 12 C14.5 8 19 8 19 12 C19 16 14.5 16 12 12",
        "fork": "M12 21 L12 12 M12 12 L6 5 M12 12 L18 5 M3.5 5 L6 5 L6 7.5 M20.5 5 L18 5 L18 7.5",
        "renew": "M19 9 A7.5 7.5 0 0 0 5.2 8 M5 4 L5 8.2 L9.2 8.2 M5 15 A7.5 7.5 0 0 0 18.8 16 M19 20 L19 15.8 L14.8 15.8"
    })

    implicitWidth: size
    implicitHeight: size

    // Drawn on its 24 × 24 grid and scaled; the item's own layer smooths the strokes.
    layer.enabled: true
    layer.samples: 4
    layer.smooth: true

    Shape {
        width: 24
        height: 24
        scale: root.size / 24
        transformOrigin: Item.TopLeft
        ShapePath {
            strokeColor: root.color
            strokeWidth: 1.7
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            joinStyle: ShapePath.RoundJoin
            PathSvg { path: root.paths[root.name] || "" }
        }
    }
}
