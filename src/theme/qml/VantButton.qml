import QtQuick
import QtQuick.Templates as T
import Vant.Theme

// The filled (primary) button: an Accent pill with a dark label. While `busy` it shows a
// progress ring instead of the label, on the Accent at half strength so that the dark ring
// stands out. Space or Enter presses it; keyboard focus shows as an Accent ring around it.
T.Button {
    id: control

    // Sized as the controls' styles size them: the larger of the background and the content
    // with its padding.
    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)

    property bool busy: false

    // What a screen reader calls it: the caption unless a Russian name is given.
    property string spokenName: control.text
    Accessible.name: control.spokenName
    // A screen reader's or switch access's "Press" is a click.
    Accessible.onPressAction: if (control.enabled) control.clicked()
    Keys.onEnterPressed: control.clicked()
    Keys.onReturnPressed: control.clicked()

    leftPadding: 28
    rightPadding: 28
    topPadding: 16
    bottomPadding: 16
    leftInset: 0
    rightInset: 0
    topInset: 0
    bottomInset: 0
    font: AppTheme.displayFont(13, 700, 2)

    // The label; while busy the progress ring stands in its place (the label keeps the size).
    contentItem: Text {
        text: control.text
        font: control.font
        color: control.busy ? "transparent" : control.enabled ? AppTheme.background : AppTheme.dimText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        // At least as tall as the ring.
        topPadding: Math.max(0, (22 - contentHeight) / 2)
        bottomPadding: topPadding

        VantProgressRing {
            anchors.centerIn: parent
            visible: control.busy
            size: 22
            strokeWidth: 2
            color: AppTheme.background
        }
    }

    background: Rectangle {
        implicitHeight: 48
        radius: Math.min(100, height / 2)
        color: control.busy ? AppTheme.accent50 : control.enabled ? AppTheme.accent : AppTheme.raisedSurface

        StateLayer {
            owner: control
            radius: parent.radius
            tint: Qt.rgba(0, 0, 0, 0.12)
        }

        FocusRing {
            owner: control
            radius: height / 2
        }
    }
}
