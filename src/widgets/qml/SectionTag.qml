import QtQuick
import Vant.Theme

// A short Accent line, a gap of 8 and the label in capitals (mono 10, weight 700, spacing 3).
Row {
    id: root

    property string label

    spacing: 8

    Rectangle {
        width: 24
        height: 1
        color: AppTheme.accent
        anchors.verticalCenter: parent.verticalCenter
    }

    Text {
        objectName: "sectionTagLabel"
        text: AppTheme.upper(root.label)
        font: AppTheme.monoFont(10, 700, 3)
        color: AppTheme.accent
        anchors.verticalCenter: parent.verticalCenter
    }
}
