// Brings the screens' QML module into the client executable (a static QML plug-in is linked
// only when something imports it).
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(Vant_ScreensPlugin)
