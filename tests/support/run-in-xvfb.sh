#!/usr/bin/env bash
# Runs a program against a display and a session bus of its own: run-in-xvfb.sh PROGRAM [ARGS...]
#
# Starts Xvfb on the first free display number (Xvfb picks it and reports it through
# -displayfd), then runs PROGRAM inside `dbus-run-session`, so window tests never touch the
# machine's own display or bus. Xvfb is stopped afterwards, by its process id. The screen is
# 1920x1080 at 24 bits, large enough for the launcher's 1000x700 window to be centred.
set -euo pipefail

work=$(mktemp -d /tmp/pelto-xvfb-XXXXXX)
xvfb_pid=
cleanup() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

mkfifo "$work/displayfd"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$work/displayfd" 2>"$work/xvfb.log" &
xvfb_pid=$!
display=
if ! read -r -t 20 display <"$work/displayfd" || [ -z "$display" ]; then
  echo "run-in-xvfb: Xvfb did not start" >&2
  cat "$work/xvfb.log" >&2 || true
  exit 1
fi

# A runtime folder of our own when the caller has none (root in a container often has none):
# GLib, dconf and WebKit keep sockets there.
if [ -z "${XDG_RUNTIME_DIR:-}" ] || [ ! -d "${XDG_RUNTIME_DIR}" ]; then
  mkdir -m 0700 "$work/runtime"
  export XDG_RUNTIME_DIR="$work/runtime"
fi

export DISPLAY=":$display"
export GDK_BACKEND=x11
# No accessibility bus and no desktop portal in a bare test session.
export NO_AT_BRIDGE=1
export GTK_USE_PORTAL=0
status=0
dbus-run-session -- "$@" || status=$?
exit "$status"
