import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Vant.Theme

// One tab: Accent when selected, Dim text otherwise, mono 11, weight 700, spacing 2.
// Space or Enter selects it; keyboard focus shows as an Accent ring inside the tab.
TabButton {
    id: control

    font: AppTheme.monoFont(11, 700, 2)
    focusPolicy: Qt.StrongFocus

    property string spokenName: control.text
    Accessible.name: control.spokenName
    // Selected by a screen reader's "Press" as by a click; reported selected while it is.
    Accessible.selectable: true
    Accessible.selected: control.checked
    Accessible.onPressAction: if (control.enabled) control.checked = true
    Keys.onEnterPressed: control.checked = true
    Keys.onReturnPressed: control.checked = true

    FocusRing {
        owner: control
        gap: -4
        radius: 8
    }

    // In place of the style's ripple (see StateLayer), as tall as the style's touch target.
    background: Item {
        implicitHeight: 48
        StateLayer {
            owner: control
            radius: 8
        }
    }

    contentItem: Text {
        text: control.text
        font: control.font
        color: control.checked ? AppTheme.accent : AppTheme.dimText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
}
