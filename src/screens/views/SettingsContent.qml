import QtQuick
import QtQuick.Layouts
import Vant.Theme
import Vant.Widgets
import Vant.Screens.State

// The settings pane: the account, the subscription with its renewal switch, and sign-out.
Item {
    id: root

    // Inside the desktop shell: own heading and a margin of 8; on the route screen: 24.
    property bool inShell: true

    // Where the focus goes when the pane opens by itself: the renewal switch, else sign-out.
    readonly property Item entry: offButton.visible ? offButton : logoutButton

    // The control that had the focus went away (the renewal switch after it was used): the
    // container puts the focus somewhere sensible, with its ring when `keyboard`.
    signal focusReleased(bool keyboard)

    SettingsContentState {
        id: logic
        objectName: "settingsState"
        controller: AppScope.controller
        router: AppScope.router
    }

    Flickable {
        id: list
        anchors.fill: parent
        anchors.margins: root.inShell ? 8 : 24
        contentWidth: width
        contentHeight: column.implicitHeight
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        ColumnLayout {
            id: column
            width: list.width
            spacing: 0

            Text {
                objectName: "settingsHeading"
                visible: root.inShell
                Layout.bottomMargin: 16
                text: "SETTINGS"
                Accessible.role: Accessible.Heading
                Accessible.name: "Настройки"
                font: AppTheme.displayFont(24, 800, 0)
                color: AppTheme.text
            }

            VantCard {
                Layout.fillWidth: true
                accent: true
                padding: 18
                Column {
                    width: parent.width
                    spacing: 8
                    Text {
                        text: "ACCOUNT"
                        font: AppTheme.monoFont(10, 500, 2)
                        color: AppTheme.dimText
                    }
                    Text {
                        objectName: "accountLogin"
                        width: parent.width
                        elide: Text.ElideRight
                        text: logic.loginLine
                        Accessible.role: Accessible.StaticText
                        Accessible.name: "Аккаунт: " + logic.loginLine
                        font: AppTheme.displayFont(16, 700, 0)
                        color: AppTheme.text
                    }
                }
            }

            VantCard {
                objectName: "subscriptionCard"
                visible: logic.hasSubscription
                Layout.fillWidth: true
                Layout.topMargin: 12
                accent: false
                padding: 18
                Column {
                    width: parent.width
                    spacing: 0
                    Text {
                        text: "SUBSCRIPTION"
                        font: AppTheme.monoFont(10, 500, 2)
                        color: AppTheme.dimText
                    }
                    Item { width: 1; height: 8 }
                    Text {
                        objectName: "subscriptionState"
                        text: logic.subscriptionText
                        Accessible.role: Accessible.StaticText
                        Accessible.name: logic.active ? (logic.canCancelAutoRenew ? "Подписка активна, автопродление включено"
                                                                                    : "Подписка активна, автопродление отключено")
                                                      : "Подписка неактивна"
                        font: AppTheme.displayFont(16, 700, 0)
                        color: logic.active ? AppTheme.accent : AppTheme.error
                    }
                    Item { width: 1; height: 14; visible: offRow.visible }
                    RowLayout {
                        id: offRow
                        objectName: "autoRenewRow"
                        width: parent.width
                        visible: logic.canCancelAutoRenew
                        Text {
                            Layout.fillWidth: true
                            // Read as the name of the button beside it.
                            Accessible.ignored: true
                            text: "Отключить автопродление"
                            wrapMode: Text.Wrap
                            font: AppTheme.displayFont(13, 500, 0)
                            color: AppTheme.dimText
                        }
                        VantTextButton {
                            id: offButton
                            objectName: "offButton"
                            // Hidden under the focus once renewal is off (a hidden control
                            // keeps it, and takes no key): the focus goes on, with its ring if
                            // it showed one.
                            onVisibleChanged: if (!visible && activeFocus) root.focusReleased(visualFocus)
                            text: "OFF"
                            spokenName: "Отключить автопродление"
                            onClicked: logic.cancelAutoRenew()
                        }
                    }
                }
            }

            VantOutlinedButton {
                id: logoutButton
                objectName: "logoutButton"
                Layout.fillWidth: true
                Layout.topMargin: 28
                text: "LOGOUT"
                spokenName: "Выйти из аккаунта"
                tint: AppTheme.error
                outlineColor: AppTheme.error
                outlineWidth: 1
                enabled: !logic.busy
                onClicked: logic.logout()
            }
        }
    }
}
