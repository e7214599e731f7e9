import QtQuick
import QtQuick.Templates as T
import Vant.Theme

// The keyboard focus of a control: a 1.5 px outline in Accent, `gap` outside the control's
// own shape, shown while the control has focus from the keyboard (not after a click).
// Put it inside the control and give it the control's corner radius plus the gap.
Rectangle {
    id: ring

    required property T.Control owner
    property real gap: 3

    anchors.fill: parent
    anchors.margins: -gap
    color: "transparent"
    border.width: 1.5
    border.color: AppTheme.accent
    visible: ring.owner.visualFocus
    Accessible.ignored: true
}
