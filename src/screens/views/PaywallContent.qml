pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import Vant.Theme
import Vant.Widgets
import Vant.Screens.State

// The subscription pane: the price, what the plan includes, and the pay button.
Item {
    id: root

    signal completed()

    // Where the focus goes when the pane opens by itself: the pay button.
    readonly property Item entry: payButton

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
            Accessible.role: Accessible.Heading
            Accessible.name: text
            font: AppTheme.displayFontFor(text, 28, 800, 0)
            color: AppTheme.text
        }

        VantCard {
            Layout.fillWidth: true
            Layout.topMargin: 24
            accent: true
            padding: 28

            Column {
                id: plan
                width: parent.width
                spacing: 0

                readonly property var features: [
                    { icon: "devices", text: "Все платформы" },
                    { icon: "infinity", text: "Безлимитный трафик" },
                    { icon: "fork", text: "Split-tunnel" },
                    { icon: "renew", text: "Автосписание" }
                ]
                // The list is Russian: every line of it in the Cyrillic face.
                readonly property font featureFont: AppTheme.displayFontFor(plan.features.map(f => f.text).join(" "), 14, 700, 0)

                Text {
                    objectName: "priceText"
                    text: logic.price
                    Accessible.role: Accessible.StaticText
                    Accessible.name: "Цена: " + text.replace("RUB", "₽").replace("/ мес", "в месяц")
                    font: AppTheme.displayFontFor(text, 32, 800, 0)
                    color: AppTheme.accent
                }
                Item { width: 1; height: 20 }
                Repeater {
                    model: plan.features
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
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                            font: plan.featureFont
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
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            font: AppTheme.monoFont(10, 500, 1.5)
            color: AppTheme.dimText
        }

        VantButton {
            id: payButton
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
