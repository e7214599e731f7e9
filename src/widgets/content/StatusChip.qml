import QtQuick
import Vant.Theme

// A dot and a caption in capitals; the dot glows while `live`.
Row {
    id: root

    property string label
    property bool live: false

    spacing: 8

    // The Russian name of each caption the home pane shows (the caption itself when unknown).
    readonly property var spokenNames: ({
        "Protected": "Защищено",
        "Ready to connect": "Готово к подключению",
        "Connecting": "Подключение",
        "Disconnecting": "Отключение",
        "Error": "Ошибка подключения",
        "No subscription": "Нет подписки",
        "Subscription unknown": "Подписка не загружена"
    })

    // Read as one piece, as a status bar (which a screen reader reads on request): the state
    // in Russian, and what it is about.
    Accessible.role: Accessible.StatusBar
    Accessible.name: root.spokenNames[root.label] ?? root.label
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
