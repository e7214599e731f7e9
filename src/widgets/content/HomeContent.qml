import QtQuick
import QtQuick.Layouts
import Vant.Theme
import Vant.Widgets
import Vant.Screens.State
import Vant.Widgets.Content

// The home pane: the login and status chip, the hero with the connection controls inside the
// rings, the subscription card and the network caption.
Item {
    id: root

    signal openSubscription()

    // Where the focus goes when the pane opens by itself: the round button, or what stands in
    // for it while it cannot be pressed (BUY, the retry).
    readonly property Item entry: controls.button.enabled ? controls.button
                                  : card.entry

    HomeContentState {
        id: logic
        objectName: "homeState"
        controller: AppScope.controller
        router: AppScope.router
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Text {
                objectName: "homeLogin"
                Layout.fillWidth: true
                text: logic.loginLine
                Accessible.role: Accessible.StaticText
                Accessible.name: "Аккаунт: " + logic.loginLine
                elide: Text.ElideRight
                font: AppTheme.displayFont(18, 800, 0)
                color: AppTheme.text
            }
            StatusChip {
                objectName: "statusChip"
                label: logic.chipLabel
                live: logic.chipLive
            }
        }

        Flickable {
            id: heroArea
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: width
            contentHeight: Math.max(height, hero.implicitHeight)
            boundsBehavior: Flickable.StopAtBounds
            clip: true

            Column {
                id: hero
                width: Math.min(400, heroArea.width)
                anchors.centerIn: parent

                VantLogo {
                    anchors.horizontalCenter: parent.horizontalCenter
                    letterSize: 44
                    letterSpacing: 10
                    mark: false
                }
                Item { width: 1; height: 6 }
                Text {
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: "Весь интернет."
                    font: AppTheme.displayFontFor(text, 16, 600, 0)
                    color: AppTheme.secondary
                }
                Text {
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: "Без компромиссов."
                    font: AppTheme.displayFontFor(text, 16, 800, 0)
                    color: AppTheme.text
                }
                Item { width: 1; height: 20 }
                Item {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: 340
                    height: 272
                    // The rings' centre sits at 50 % × 46 % of this box; their item reaches
                    // beyond the box so that the largest ring (radius 280) is drawn whole.
                    VantExpandRings {
                        width: 600
                        height: 600
                        x: parent.width * 0.5 - width / 2
                        y: parent.height * 0.46 - height / 2
                        centre: Qt.point(0.5, 0.5)
                    }
                    WindowsVpnControls {
                        id: controls
                        objectName: "vpnControls"
                        anchors.centerIn: parent
                        active: logic.active
                        onOpenSubscription: root.openSubscription()
                    }
                }
            }
        }

        ProSubscriptionCard {
            id: card
            objectName: "subscriptionCard"
            Layout.fillWidth: true
            active: logic.active
            unknown: logic.subscriptionUnknown
            subtitle: logic.cardSubtitle
            onBuy: root.openSubscription()
            onRetry: logic.retrySubscription()
        }

        Item { Layout.preferredHeight: 8 }
        Text {
            objectName: "homeCaption"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: logic.caption
            font: AppTheme.monoFont(9, 500, 2)
            color: AppTheme.dimText
        }
        Item { Layout.preferredHeight: 4 }
    }
}
