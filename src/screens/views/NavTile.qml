import QtQuick
import QtQuick.Templates as T
import Vant.Theme

// One navigation item of the sidebar. Space or Enter selects it; keyboard focus shows as an
// Accent ring around the tile.
T.AbstractButton {
    id: root

    // Sized as the controls' styles size them: the larger of the background and the content
    // with its padding.
    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)

    property string iconName
    property string label
    property bool selected: false

    signal tap()

    leftPadding: 14
    rightPadding: 14
    topPadding: 12
    bottomPadding: 12
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    text: root.label
    onClicked: root.tap()

    // A button to a screen reader, checked while its pane is shown.
    checked: root.selected
    Accessible.name: root.label
    Accessible.onPressAction: if (root.enabled) root.clicked()
    Keys.onEnterPressed: root.clicked()
    Keys.onReturnPressed: root.clicked()

    contentItem: Row {
        spacing: 12
        LineIcon {
            objectName: "navIcon"
            anchors.verticalCenter: parent.verticalCenter
            name: root.iconName
            size: 18
            color: root.selected ? AppTheme.accent : AppTheme.dimText
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: root.label
            font: AppTheme.displayFont(14, root.selected ? 700 : 500, 0)
            color: root.selected ? AppTheme.accent : AppTheme.dimText
        }
    }

    background: Rectangle {
        radius: 12
        color: root.selected ? AppTheme.accent12 : "transparent"
        border.width: root.selected ? 1 : 0
        border.color: AppTheme.accent50
        StateLayer {
            owner: root
            radius: 12
            tint: Qt.rgba(AppTheme.text.r, AppTheme.text.g, AppTheme.text.b, 0.08)
        }

        FocusRing {
            owner: root
            radius: 12 + gap
        }
    }
}
