import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Vant

// The application shell: one window titled "VANT" in the dark theme, showing one screen per
// router location, with the message bar over it. The window service shows the window.
ApplicationWindow {
    id: window

    title: "VANT"
    visible: false
    width: AppScope.windowSize.width
    height: AppScope.windowSize.height
    minimumWidth: AppScope.minimumWindowSize.width
    minimumHeight: AppScope.minimumWindowSize.height

    Material.theme: Material.Dark
    Material.primary: AppTheme.accent
    Material.accent: AppTheme.accent
    Material.background: AppTheme.background
    Material.foreground: AppTheme.text
    font: AppTheme.displayFont(13, 500, 0)

    color: AppTheme.background
    Behavior on color { ColorAnimation { duration: AppTheme.themeAnimationMs } }

    RouteView {
        anchors.fill: parent
        location: AppScope.router ? AppScope.router.location : "/home"
    }

    SnackBarHost {}
}
