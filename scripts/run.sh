#!/usr/bin/env bash
# Installs what is needed, builds the launcher and starts it (under Xvfb when there is no display).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  # No display (a server, a container): a virtual one, with a session bus of its own.
  exec bash tests/support/run-in-xvfb.sh build/pelto-launcher
fi
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && [ ! -S "${XDG_RUNTIME_DIR:-/nonexistent}/bus" ]; then
  exec dbus-run-session -- build/pelto-launcher
fi
exec build/pelto-launcher
