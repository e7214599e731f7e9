import QtQuick
import Vant.Theme

// A line that a screen reader announces as it appears: a failure under a form or a control,
// the message bar's text. Hidden while empty; each new text shows it anew (an alert that comes
// into view), so that a second failure after the first is announced as well.
Text {
    id: root

    // The text announced (the shown text by default).
    property string spoken: root.text

    visible: root.text.length > 0
    wrapMode: Text.Wrap
    font: AppTheme.monoFont(11, 500, 1.5)
    color: AppTheme.error

    Accessible.role: Accessible.AlertMessage
    Accessible.name: root.spoken
}
