import QtQuick
import Vant.Widgets

// Stands in for a route's screen until that screen is built.
VantBackdrop {
    id: root

    property string route

    Column {
        anchors.centerIn: parent
        spacing: 18

        VantLogo {
            anchors.horizontalCenter: parent.horizontalCenter
            letterSize: 36
            letterSpacing: 8
            mark: true
            markSize: 28
        }

        SectionTag {
            anchors.horizontalCenter: parent.horizontalCenter
            label: root.route
        }
    }
}
