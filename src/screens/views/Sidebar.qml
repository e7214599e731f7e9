pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import Vant.Theme

// The shell's sidebar: brand, the three navigation tiles, the loading ring and the login.
Rectangle {
    id: root

    property int selectedIndex: 0
    property var labels: []
    property string userLogin
    property bool loading: false
    readonly property var icons: ["home", "card", "gear"]

    signal select(int index)

    // True while one of the tiles has the keyboard focus.
    function holdsFocus(): bool {
        for (let i = root.Window.activeFocusItem; i; i = i.parent) {
            if (i === root)
                return true
        }
        return false
    }

    // Puts the focus on the selected tile (with its ring when `keyboard`).
    function focusSelected(keyboard: bool) {
        const tile = tiles.itemAt(root.selectedIndex)
        if (tile)
            tile.forceActiveFocus(keyboard ? Qt.TabFocusReason : Qt.OtherFocusReason)
    }

    color: Qt.rgba(AppTheme.surface.r, AppTheme.surface.g, AppTheme.surface.b, 0.94)

    Rectangle {
        anchors.right: parent.right
        width: 1
        height: parent.height
        color: AppTheme.hairline
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.topMargin: 28
        anchors.bottomMargin: 20
        spacing: 0

        Column {
            Layout.leftMargin: 24
            Layout.bottomMargin: 24
            spacing: 6
            Text {
                text: "VANT"
                font: AppTheme.displayFont(22, 800, 4)
                color: AppTheme.accent
            }
            Text {
                text: "SPLIT TUNNEL"
                font: AppTheme.monoFont(9, 500, 1)
                color: AppTheme.dimText
            }
        }

        Repeater {
            id: tiles
            model: root.labels
            NavTile {
                required property int index
                required property string modelData
                objectName: "navTile" + index
                Layout.fillWidth: true
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                Layout.topMargin: 3
                Layout.bottomMargin: 3
                iconName: root.icons[index]
                label: modelData
                selected: index === root.selectedIndex
                onTap: root.select(index)
            }
        }

        Item { Layout.fillHeight: true }

        VantProgressRing {
            objectName: "sidebarLoading"
            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: 16
            visible: root.loading
            size: 22
            strokeWidth: 2
            color: AppTheme.accent
        }

        Text {
            objectName: "sidebarLogin"
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            text: root.userLogin
            elide: Text.ElideRight
            maximumLineCount: 1
            font: AppTheme.monoFont(10, 500, 1.5)
            color: AppTheme.dimText
        }
    }
}
