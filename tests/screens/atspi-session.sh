#!/bin/sh
# Runs a command in the session a screen reader has: a virtual X server, a private D-Bus
# session under it (the accessibility bus and its registry start from it and see the display,
# so that synthesized key events reach the window), and Qt's accessibility bridge on. HOME and
# the runtime folder are temporary and removed afterwards.
set -eu
home=$(mktemp -d)
runtime=$(mktemp -d)
trap 'rm -rf "$home" "$runtime"' EXIT
chmod 700 "$runtime"
export HOME="$home" XDG_RUNTIME_DIR="$runtime" QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME DBUS_SESSION_BUS_ADDRESS AT_SPI_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY
exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$@"
