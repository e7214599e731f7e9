pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import Vant
import Vant.Screens

// The subscription pane: the price, what the plan includes, and the pay button.
Item {
    id: root

    signal completed()

    PaywallContentState {
        id: logic
        objectName: "paywallState"
        controller: AppScope.controller
        router: AppScope.router
        onCompleted: root.completed()
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 24
        spacing: 0

        SectionTag { label: "Подписка" }

        Text {
            Layout.fillWidth: true
            Layout.topMargin: 12
            wrapMode: Text.Wrap
            text: "Честная цена. Без сюрпризов."
            font: AppTheme.displayFont(28, 800, 0)
            color: AppTheme.text
        }

        VantCard {
            Layout.fillWidth: true
            Layout.topMargin: 24
            accent: true
            padding: 28

            Column {
                width: parent.width
                spacing: 0
                Text {
                    text: logic.price
                    font: AppTheme.displayFont(32, 800, 0)
                    color: AppTheme.accent
                }
                Item { width: 1; height: 20 }
                Repeater {
                    model: [
                        { icon: "devices", text: "Все платформы" },
                        { icon: "infinity", text: "Безлимитный трафик" },
                        { icon: "fork", text: "Split-tunnel" },
                        { icon: "renew", text: "Автосписание" }
                    ]
                    Row {
                        id: feature
                        required property var modelData
                        topPadding: 6
                        bottomPadding: 6
                        spacing: 10
                        LineIcon {
                            anchors.verticalCenter: parent.verticalCenter
                            name: feature.modelData.icon
                            size: 16
                            color: AppTheme.accent
                        }
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: feature.modelData.text
                            font: AppTheme.displayFont(14, 700, 0)
                            color: AppTheme.text
                        }
                    }
                }
            }
        }

        Item { Layout.fillHeight: true }

        Text {
            objectName: "testModeNote"
            Layout.fillWidth: true
            visible: logic.testMode
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: "Тестовый режим: подписка активируется сразу."
            font: AppTheme.monoFont(10, 500, 1.5)
            color: AppTheme.dimText
        }

        VantButton {
            objectName: "payButton"
            Layout.fillWidth: true
            Layout.topMargin: 16
            text: logic.buttonLabel
            enabled: !logic.busy
            busy: logic.busy
            onClicked: logic.purchase()
        }
    }
}
