import QtQuick
import Vant.Widgets

// The still back of a screen in one opaque layer: the radial gradient, the aurora at
// `intensity` and the grain, rendered once per size and intensity. Where its parent gives it
// no size, it takes the window's.
BackdropLayer {
    implicitWidth: Window.width
    implicitHeight: Window.height
}
