import QtQuick
import QtQuick.Templates as T
import QtQuick.Layouts
import Vant.Theme

// The title bar of a screen: transparent, flat, with its title and icons in Accent. With
// `backButton` a back arrow ("Назад" to a screen reader) stands before the title and emits
// `back()`.
T.ToolBar {
    id: root

    property string title
    property bool backButton: false

    signal back()

    // Puts the focus on the back arrow (with its ring when `keyboard`).
    function takeFocus(keyboard: bool) {
        backArrow.forceActiveFocus(keyboard ? Qt.TabFocusReason : Qt.OtherFocusReason)
    }

    // Sized as the controls' styles size a tool bar: the larger of the background and the
    // content with its padding.
    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            contentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             contentHeight + topPadding + bottomPadding)
    background: Item { implicitHeight: 56 }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: root.backButton ? 4 : 16
        anchors.rightMargin: 16
        spacing: 8
        T.ToolButton {
            id: backArrow
            objectName: "backButton"
            implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                                    implicitContentWidth + leftPadding + rightPadding)
            implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                                     implicitContentHeight + topPadding + bottomPadding)
            padding: 6
            visible: root.backButton
            Accessible.name: "Назад"
            Accessible.onPressAction: backArrow.clicked()
            Keys.onEnterPressed: backArrow.clicked()
            Keys.onReturnPressed: backArrow.clicked()
            onClicked: root.back()
            contentItem: Text {
                text: "←"
                font: AppTheme.displayFont(20, 700, 0)
                color: AppTheme.accent
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }

            FocusRing {
                owner: backArrow
                gap: -4
                radius: width / 2
            }

            // The hover, focus and press tint (see StateLayer).
            background: Item {
                implicitWidth: 48
                implicitHeight: 48
                StateLayer {
                    owner: backArrow
                    radius: width / 2
                }
            }
        }
        Text {
            Layout.fillWidth: true
            text: root.title
            font: AppTheme.monoFont(11, 700, 3)
            color: AppTheme.accent
            elide: Text.ElideRight
        }
    }
}
