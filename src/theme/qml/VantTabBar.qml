import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Vant.Theme

// The tab bar: an Accent indicator and no divider line under the tabs. Fill it with
// VantTabButton items.
TabBar {
    id: root

    Material.accent: AppTheme.accent
    background: Item {}
}
