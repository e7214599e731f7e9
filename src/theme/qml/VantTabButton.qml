import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Vant

// One tab: Accent when selected, Dim text otherwise, mono 11, weight 700, spacing 2.
TabButton {
    id: control

    font: AppTheme.monoFont(11, 700, 2)

    contentItem: Text {
        text: control.text
        font: control.font
        color: control.checked ? AppTheme.accent : AppTheme.dimText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
}
