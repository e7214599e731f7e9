import QtQuick
import QtQuick.Templates as T
import Vant.Theme

// The tab bar: an Accent indicator and no divider line under the tabs. Fill it with
// VantTabButton items.
T.TabBar {
    id: root

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            contentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             contentHeight + topPadding + bottomPadding)
    spacing: 1

    // The tabs in a row; the current one is underlined in Accent, the line sliding to a tab
    // that becomes current.
    contentItem: ListView {
        model: root.contentModel
        currentIndex: root.currentIndex
        spacing: root.spacing
        orientation: ListView.Horizontal
        boundsBehavior: Flickable.StopAtBounds
        flickableDirection: Flickable.AutoFlickIfNeeded
        snapMode: ListView.SnapToItem
        highlightMoveDuration: 250
        highlightResizeDuration: 0
        highlightFollowsCurrentItem: true
        highlightRangeMode: ListView.ApplyRange
        preferredHighlightBegin: 48
        preferredHighlightEnd: width - 48
        highlight: Item {
            z: 2
            Rectangle {
                height: 2
                width: parent.width
                // Under the tabs: the client's tab bars are headers.
                y: parent.height - height
                color: AppTheme.accent
            }
        }
    }

    background: Item {}
}
