import QtQuick
import Vant.Widgets

// A soft circular glow: a disc of `radius` whose colour fades out over `blur` around its edge
// (the look of a blurred circular shadow), painted once into a picture of its own. Takes no
// input.
GlowDiscLayer {
    readonly property real outer: radius + blur
    width: 2 * outer
    height: 2 * outer
}
