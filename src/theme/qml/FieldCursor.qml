import QtQuick
import Vant.Theme

// The text cursor of the client's text fields (their cursor delegate): 2 px of Accent that
// blinks while its field has the focus and nothing is selected, and stays lit while it moves.
Rectangle {
    id: cursor

    readonly property TextInput input: cursor.parent as TextInput

    color: AppTheme.accent
    width: 2
    visible: !!cursor.input && cursor.input.activeFocus && !cursor.input.readOnly
             && cursor.input.selectionStart === cursor.input.selectionEnd

    Connections {
        target: cursor.input
        function onCursorPositionChanged() {
            cursor.opacity = 1
            blink.restart()
        }
    }

    Timer {
        id: blink
        running: !!cursor.input && cursor.input.activeFocus && !cursor.input.readOnly && interval !== 0
        repeat: true
        interval: AppTheme.cursorFlashTime / 2
        onTriggered: cursor.opacity = !cursor.opacity ? 1 : 0
        onRunningChanged: cursor.opacity = 1
    }
}
