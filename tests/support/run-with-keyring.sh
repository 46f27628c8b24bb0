#!/usr/bin/env bash
# Runs a test program against a real desktop keyring: run-with-keyring.sh PROGRAM [ARGS...]
#
# Starts a private D-Bus session bus (dbus-run-session) with gnome-keyring's Secret Service on
# it, whose login collection is created and unlocked with a throw-away password, in a fresh
# HOME that is removed afterwards. No X display is offered, so nothing tries to start a bus of
# its own. The bus and the keyring end with the program.
set -euo pipefail

home=$(mktemp -d /tmp/pelto-keyring-XXXXXX)
trap 'rm -rf "$home"' EXIT
mkdir -m 0700 "$home/run"

status=0
env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS \
  HOME="$home" XDG_RUNTIME_DIR="$home/run" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
  dbus-run-session -- bash -c 'printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$@"' \
  run-with-keyring "$@" || status=$?
exit "$status"
