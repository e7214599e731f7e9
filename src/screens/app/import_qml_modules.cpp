// Brings every QML module of the client into the executable (a static QML plug-in is linked
// only when something imports it).
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(VantPlugin)
Q_IMPORT_QML_PLUGIN(Vant_ScreensPlugin)
Q_IMPORT_QML_PLUGIN(Vant_Widgets_ContentPlugin)
Q_IMPORT_QML_PLUGIN(Vant_Screens_StatePlugin)
Q_IMPORT_QML_PLUGIN(Vant_WidgetsPlugin)
Q_IMPORT_QML_PLUGIN(Vant_ThemePlugin)
