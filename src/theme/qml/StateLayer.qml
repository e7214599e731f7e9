import QtQuick
import QtQuick.Templates as T

// The tint of a control while it is hovered, focused from the keyboard or pressed, in place of
// the toolkit's ripple: the software scene graph that the client draws with misplaces the
// ripple's wave and focus glow, which then stand as a grey disc or rounded rectangle over the
// window's top-left corner. Put it inside the control's background, filling it, with the
// background's corner radius.
Rectangle {
    id: layer

    required property T.AbstractButton owner
    // The tint at full strength (while pressed).
    property color tint: Qt.rgba(1, 1, 1, 0.12)

    anchors.fill: parent
    color: layer.tint
    opacity: layer.owner.down ? 1 : layer.owner.hovered || layer.owner.visualFocus ? 0.6 : 0
    visible: opacity > 0
    Accessible.ignored: true
}
