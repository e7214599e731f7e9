#!/bin/sh
# Runs a command in a private D-Bus session with an unlocked gnome-keyring serving the
# Secret Service, under a temporary HOME that is removed afterwards. The keyring's password
# only protects this throw-away keyring. The daemon ends with the session bus.
set -eu
home=$(mktemp -d)
runtime=$(mktemp -d)
trap 'rm -rf "$home" "$runtime"' EXIT
chmod 700 "$runtime"
export HOME="$home" XDG_RUNTIME_DIR="$runtime"
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY
dbus-run-session -- sh -c '
  printf %s throwaway | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$@"
' sh "$@"
