import QtQuick
import Vant.Theme
import Vant.Widgets
import Vant.Screens.State

// The sign-in screen: one form for both modes; the tab bar switches the mode, failures of
// the backend stand inline under the fields.
VantBackdrop {
    id: root

    intensity: 1.0
    rings: true

    // Where the focus starts: the login, ready to type.
    readonly property Item entry: loginField

    AuthScreenState {
        id: logic
        objectName: "authState"
        controller: AppScope.controller
        router: AppScope.router
        mode: tabs.currentIndex === 1 ? AuthScreenState.Mode.registration : AuthScreenState.Mode.signIn
    }

    Flickable {
        id: scroller
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(height, form.implicitHeight + 48)
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        Column {
            id: form
            objectName: "authForm"
            width: Math.min(460, scroller.width - 48)
            anchors.centerIn: parent
            spacing: 16

            // Fades in once, when the screen is created.
            NumberAnimation on opacity {
                from: 0; to: 1; duration: 500; easing.type: Easing.OutCubic; running: true
            }

            VantLogo {
                anchors.horizontalCenter: parent.horizontalCenter
                letterSize: 36
                letterSpacing: 8
                mark: true
                markSize: 28
            }

            Column {
                width: parent.width
                spacing: 2
                Text {
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: "Весь интернет."
                    font: AppTheme.displayFontFor(text, 15, 600, 0)
                    color: AppTheme.secondary
                }
                Text {
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: "Без компромиссов."
                    font: AppTheme.displayFontFor(text, 15, 800, 0)
                    color: AppTheme.text
                }
            }

            SectionTag {
                objectName: "authTag"
                label: logic.sectionLabel
            }

            VantTabBar {
                id: tabs
                objectName: "authTabs"
                width: parent.width
                Accessible.name: "Вход или регистрация"
                VantTabButton { objectName: "signInTab"; text: "ВХОД"; spokenName: "Вход" }
                VantTabButton { objectName: "registerTab"; text: "РЕГИСТРАЦИЯ"; spokenName: "Регистрация" }
            }

            VantTextField {
                id: loginField
                objectName: "loginField"
                width: parent.width
                label: "Login"
                spokenLabel: "Логин"
                errorText: logic.loginError
                leading: Component { LineIcon { name: "person"; size: 18; color: AppTheme.dimText } }
                onTextChanged: logic.login = text
                onAccepted: passwordField.forceActiveFocus()
            }

            VantTextField {
                id: passwordField
                objectName: "passwordField"
                width: parent.width
                label: "Password"
                spokenLabel: "Пароль"
                echoMode: TextInput.Password
                errorText: logic.passwordError
                leading: Component { LineIcon { name: "key"; size: 18; color: AppTheme.dimText } }
                onTextChanged: logic.password = text
                onAccepted: logic.submit()
            }

            AlertText {
                objectName: "authError"
                width: parent.width
                text: logic.error
                wrapMode: Text.Wrap
                font: AppTheme.monoFont(11, 500, 1.5)
                color: AppTheme.error
            }

            VantButton {
                objectName: "submitButton"
                width: parent.width
                text: logic.buttonLabel
                enabled: !logic.busy
                busy: logic.busy
                onClicked: logic.submit()
            }
        }
    }
}
