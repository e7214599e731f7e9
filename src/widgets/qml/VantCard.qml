import QtQuick
import QtQuick.Templates as T
import Vant.Theme

// A tinted card around its content: Accent tint with `accent`, Violet otherwise; corner
// radius 14, 1 px outline, `padding` on all four sides. Give it the width its parent allows
// (Layout.fillWidth in a layout).
T.Pane {
    id: root

    // Sized as the controls' styles size them: the larger of the background and the content
    // with its padding.
    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            contentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             contentHeight + topPadding + bottomPadding)

    property bool accent: false

    padding: 18
    background: Rectangle {
        radius: 14
        color: root.accent ? AppTheme.accent12 : Qt.rgba(AppTheme.violet.r, AppTheme.violet.g, AppTheme.violet.b, 0x26 / 255)
        border.width: 1
        border.color: root.accent ? AppTheme.accent25 : Qt.rgba(AppTheme.violet.r, AppTheme.violet.g, AppTheme.violet.b, 0x33 / 255)
    }
}
