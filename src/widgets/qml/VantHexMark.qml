import QtQuick
import Vant.Widgets

// The hexagon mark in a square of side `size`.
HexMarkLayer {
    property real size: 36
    implicitWidth: size
    implicitHeight: size
    width: size
    height: size
}
