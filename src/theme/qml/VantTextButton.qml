import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Vant

// The text button: a label in the large-label role (mono 12, weight 700, spacing 2) in Dim
// text colour, over the toolkit's flat button. Space or Enter presses it; keyboard focus shows
// as an Accent ring around it.
Button {
    id: control

    property color labelColor: AppTheme.dimText

    flat: true
    font: AppTheme.monoFont(12, 700, 2)

    Accessible.name: control.text
    Keys.onEnterPressed: control.clicked()
    Keys.onReturnPressed: control.clicked()

    FocusRing {
        owner: control
        gap: -4
        radius: 8
    }

    contentItem: Text {
        text: control.text
        font: control.font
        color: control.labelColor
        opacity: control.enabled ? 1 : 0.5
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
}
