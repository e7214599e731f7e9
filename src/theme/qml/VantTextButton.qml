import QtQuick
import QtQuick.Templates as T
import Vant.Theme

// The text button: a label in the large-label role (mono 12, weight 700, spacing 2) in Dim
// text colour, over the toolkit's flat button. Space or Enter presses it; keyboard focus shows
// as an Accent ring around it.
T.Button {
    id: control

    // Sized as the controls' styles size them: the larger of the background and the content
    // with its padding.
    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)
    // The padding and insets of a flat button.
    padding: 12
    horizontalPadding: 8
    topInset: 6
    bottomInset: 6

    property color labelColor: AppTheme.dimText

    flat: true
    font: AppTheme.monoFont(12, 700, 2)

    // What a screen reader calls it: the caption unless a Russian name is given.
    property string spokenName: control.text
    Accessible.name: control.spokenName
    // A screen reader's or switch access's "Press" is a click.
    Accessible.onPressAction: if (control.enabled) control.clicked()
    Keys.onEnterPressed: control.clicked()
    Keys.onReturnPressed: control.clicked()

    FocusRing {
        owner: control
        gap: -4
        radius: 8
    }

    // The hover, focus and press tint (see StateLayer), over a flat button's usual size.
    background: Item {
        implicitWidth: 64
        implicitHeight: 36
        StateLayer {
            owner: control
            radius: 8
        }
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
