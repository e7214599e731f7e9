import QtQuick
import QtQuick.Layouts
import Vant.Theme

// The home pane's subscription card: title and subtitle, and the "PRO" badge or "BUY".
Rectangle {
    id: root

    property bool active: false
    property string subtitle
    // Nothing is known about the subscription: offer to load it again instead of BUY.
    property bool unknown: false

    // The card's control, if it shows one.
    readonly property Item entry: buyButton.visible ? buyButton : retryButton.visible ? retryButton : null

    signal buy()
    signal retry()

    implicitHeight: row.implicitHeight + 28
    radius: 14
    color: Qt.rgba(AppTheme.violet.r, AppTheme.violet.g, AppTheme.violet.b, 0x26 / 255)
    border.width: 1
    border.color: Qt.rgba(AppTheme.violet.r, AppTheme.violet.g, AppTheme.violet.b, 0x33 / 255)

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        anchors.topMargin: 14
        anchors.bottomMargin: 14

        Column {
            objectName: "cardSummary"
            Layout.fillWidth: true
            spacing: 4
            // Read as one line: "Подписка: до 14.01.2027".
            Accessible.role: Accessible.StaticText
            Accessible.name: "Подписка: " + root.subtitle
            Text {
                text: "Подписка"
                font: AppTheme.displayFont(14, 700, 0)
                color: AppTheme.text
            }
            Text {
                objectName: "cardSubtitle"
                text: root.subtitle
                font: AppTheme.monoFont(10, 500, 1)
                color: AppTheme.violet
            }
        }

        Rectangle {
            objectName: "proBadge"
            visible: root.active
            implicitWidth: pro.implicitWidth + 16
            implicitHeight: pro.implicitHeight + 8
            radius: 8
            color: Qt.rgba(AppTheme.violet.r, AppTheme.violet.g, AppTheme.violet.b, 0x26 / 255)
            border.width: 1
            border.color: Qt.rgba(AppTheme.violet.r, AppTheme.violet.g, AppTheme.violet.b, 0.45)
            Accessible.role: Accessible.StaticText
            Accessible.name: "Тариф PRO"
            Text {
                id: pro
                anchors.centerIn: parent
                text: "PRO"
                font: AppTheme.monoFont(10, 700, 1.5)
                color: AppTheme.violet
            }
        }

        VantTextButton {
            id: buyButton
            objectName: "buyButton"
            visible: !root.active && !root.unknown
            text: "BUY"
            spokenName: "Купить подписку"
            font: AppTheme.monoFont(10, 700, 2)
            onClicked: root.buy()
        }

        VantTextButton {
            id: retryButton
            objectName: "retryButton"
            visible: root.unknown
            text: "ОБНОВИТЬ"
            spokenName: "Обновить подписку"
            font: AppTheme.monoFont(10, 700, 2)
            onClicked: root.retry()
        }
    }
}
