import QtQuick
import QtQuick.Templates as T
import Vant.Theme

// The outlined button: a pill outlined in Accent 50 % with an Accent label. `tint` changes
// the label colour; `outlineColor` and `outlineWidth` the outline (e.g. a red sign-out button).
// Space or Enter presses it; keyboard focus shows as an Accent ring around it.
T.Button {
    id: control

    // Sized as the controls' styles size them: the larger of the background and the content
    // with its padding.
    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)

    property color tint: AppTheme.accent
    property color outlineColor: AppTheme.accent50
    property real outlineWidth: 1.5

    flat: true
    leftPadding: 28
    rightPadding: 28
    topPadding: 16
    bottomPadding: 16
    leftInset: 0
    rightInset: 0
    topInset: 0
    bottomInset: 0
    font: AppTheme.displayFont(13, 700, 2)

    // What a screen reader calls it: the caption unless a Russian name is given.
    property string spokenName: control.text
    Accessible.name: control.spokenName
    // A screen reader's or switch access's "Press" is a click.
    Accessible.onPressAction: if (control.enabled) control.clicked()
    Keys.onEnterPressed: control.clicked()
    Keys.onReturnPressed: control.clicked()

    contentItem: Text {
        text: control.text
        font: control.font
        color: control.tint
        opacity: control.enabled ? 1 : 0.4
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }

    background: Rectangle {
        implicitHeight: 48
        radius: Math.min(100, height / 2)
        color: "transparent"
        border.width: control.outlineWidth
        border.color: control.outlineColor
        opacity: control.enabled ? 1 : 0.4

        StateLayer {
            owner: control
            radius: parent.radius
            tint: Qt.rgba(control.tint.r, control.tint.g, control.tint.b, 0.12)
        }

        FocusRing {
            owner: control
            radius: height / 2
        }
    }
}
