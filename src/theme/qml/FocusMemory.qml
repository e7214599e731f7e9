import QtQuick
import "focus_state.js" as FocusState

// Remembers whether the keyboard moved the focus last, so that a control given the focus after
// a screen or pane change shows its focus ring only to someone who uses the keyboard. What it
// remembers is shared by every instance (a screen made after the change knows it too).
Item {
    id: root

    visible: false

    Connections {
        target: root.Window.window
        function onActiveFocusItemChanged() {
            // Controls and text fields know why they got the focus; other items do not. Only
            // the user's moves count (the mouse, Tab, a shortcut), not the client's own.
            const reason = root.reasonOf(root.Window.activeFocusItem)
            if (reason === Qt.MouseFocusReason)
                FocusState.keyboard = false
            else if (reason === Qt.TabFocusReason || reason === Qt.BacktabFocusReason || reason === Qt.ShortcutFocusReason)
                FocusState.keyboard = true
        }
    }

    // True when the keyboard moved the focus last.
    function keyboard(): bool {
        return FocusState.keyboard
    }

    function reasonOf(item: var): var {
        return item ? item.focusReason : undefined
    }

    // The control a screen or pane starts with (its property `entry`), or null.
    function entryOf(screen: var): Item {
        return (screen ? screen.entry : null) ?? null
    }

    // Gives `item` the focus the way the user moves it; false when it cannot take it (missing,
    // hidden or disabled).
    function give(item: Item): bool {
        if (!item || !item.visible || !item.enabled)
            return false
        item.forceActiveFocus(root.keyboard() ? Qt.TabFocusReason : Qt.OtherFocusReason)
        return item.activeFocus
    }
}
