import QtQuick

// The route "/home": the desktop shell and nothing else.
DesktopShell {}
