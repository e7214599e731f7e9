import QtQuick
import QtQuick.Templates as T
import Vant.Theme
import Vant.Widgets

// The circular connect button. Everything it shows follows from its inputs. It takes the
// keyboard focus like any button (Space or Enter presses it) and shows the focus as a ring
// in the accent colour just outside its circle.
T.AbstractButton {
    id: root

    // Sized as the controls' styles size them: the larger of the background and the content
    // with its padding.
    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)

    property string label
    // Read aloud after the label: the status line under the button.
    property string status
    property bool connected: false
    property bool lit: false
    property bool spinning: false

    readonly property real diameter: 168
    width: diameter
    height: diameter
    padding: 0
    focusPolicy: Qt.StrongFocus

    // The Russian name of what a press does (the caption stays as drawn).
    property string spokenName: root.label

    Accessible.role: Accessible.Button
    Accessible.name: root.spokenName
    Accessible.description: root.status
    Accessible.onPressAction: if (root.enabled) root.clicked()

    Keys.onEnterPressed: root.clicked()
    Keys.onReturnPressed: root.clicked()

    // Disabled while a press is carried out, the button loses the focus; it gets it back when
    // enabled again, and with it the ring if the keyboard pressed it.
    property bool ringWhenBack: false
    onVisualFocusChanged: if (enabled) ringWhenBack = visualFocus
    onActiveFocusChanged: if (activeFocus && ringWhenBack) focusReason = Qt.TabFocusReason

    GlowDisc {
        anchors.centerIn: parent
        radius: root.diameter / 2 + 2
        blur: 48
        color: AppTheme.accent
        strength: !root.enabled ? 0.04 : root.lit ? 0.24 : 0.08
    }

    // The circle: a picture of its own, as a round Rectangle would draw it.
    DiscLayer {
        objectName: "connectCircle"
        anchors.fill: parent
        color: Qt.rgba(AppTheme.accent.r, AppTheme.accent.g, AppTheme.accent.b, root.connected ? 0.18 : 0x1F / 255)
        borderWidth: 2
        borderColor: root.connected || root.enabled ? AppTheme.accent
                                                    : Qt.rgba(AppTheme.accent.r, AppTheme.accent.g, AppTheme.accent.b, 0.3)
    }

    Column {
        anchors.centerIn: parent
        spacing: 10
        VantHexMark {
            anchors.horizontalCenter: parent.horizontalCenter
            size: root.diameter * 0.28
        }
        Text {
            objectName: "connectLabel"
            anchors.horizontalCenter: parent.horizontalCenter
            horizontalAlignment: Text.AlignHCenter
            text: root.label
            font: AppTheme.monoFont(8, 700, 2)
            color: root.enabled ? AppTheme.accent : AppTheme.dimText
        }
    }

    VantProgressRing {
        objectName: "connectSpinner"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: root.diameter * 0.12
        size: 18
        strokeWidth: 2
        color: AppTheme.accent
        visible: root.spinning
    }

    FocusRing {
        objectName: "connectFocusRing"
        owner: root
        radius: width / 2
        gap: 4
    }
}
