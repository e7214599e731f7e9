import QtQuick
import Vant.Widgets

// A small outline icon drawn from a path on a 24 × 24 grid, scaled to `size`; sharp at any
// device pixel ratio (the window's).
LineIconLayer {
    property real size: 18

    implicitWidth: size
    implicitHeight: size
    color: "white"
}
