import QtQuick
import Vant
import Vant.Screens

// A dot and a caption in capitals; the dot glows while `live`.
Row {
    id: root

    property string label
    property bool live: false

    spacing: 8

    // Read as one piece: the caption as shown, and what it is about.
    Accessible.role: Accessible.Indicator
    Accessible.name: chipLabel.text
    Accessible.description: "Состояние подключения"

    Item {
        width: 6
        height: 6
        anchors.verticalCenter: parent.verticalCenter
        GlowDisc {
            anchors.centerIn: parent
            visible: root.live
            radius: 3
            blur: 8
            color: AppTheme.accent
            strength: 0.6
        }
        Rectangle {
            objectName: "chipDot"
            anchors.fill: parent
            radius: 3
            color: root.live ? AppTheme.accent : AppTheme.dimText
        }
    }

    Text {
        id: chipLabel
        objectName: "chipLabel"
        Accessible.ignored: true
        anchors.verticalCenter: parent.verticalCenter
        text: AppTheme.upper(root.label)
        font: AppTheme.monoFont(10, 700, 1.5)
        color: AppTheme.accent
    }
}
