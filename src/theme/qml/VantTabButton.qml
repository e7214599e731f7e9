import QtQuick
import QtQuick.Templates as T
import Vant.Theme

// One tab: Accent when selected, Dim text otherwise, mono 11, weight 700, spacing 2.
// Space or Enter selects it; keyboard focus shows as an Accent ring inside the tab.
T.TabButton {
    id: control

    // Sized as the controls' styles size them: the larger of the background and the content
    // with its padding.
    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)
    padding: 12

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

    // The hover, focus and press tint (see StateLayer), as tall as a touch target (48).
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
