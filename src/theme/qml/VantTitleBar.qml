import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Vant

// The title bar of a screen: transparent, flat, with its title and icons in Accent.
// `leading` is an optional component shown before the title (a back button).
ToolBar {
    id: root

    property string title
    property Component leading: null

    Material.elevation: 0
    Material.foreground: AppTheme.accent
    background: Item { implicitHeight: 56 }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: root.leading ? 4 : 16
        anchors.rightMargin: 16
        spacing: 8
        Loader {
            active: root.leading !== null
            visible: active
            sourceComponent: root.leading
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
