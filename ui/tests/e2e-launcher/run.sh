#!/usr/bin/env bash
# The end-to-end suite of the real launcher: bash ui/tests/e2e-launcher/run.sh [BUILD_DIR]
#
# 1. Makes the test cloud's signing key and its https certificate (openssl, self-signed for
#    127.0.0.1) in BUILD_DIR/e2e-cloud (kept between runs) and picks the loopback ports the cloud
#    will listen on, http and https (kept in BUILD_DIR/e2e-cloud.port and e2e-cloud.https-port
#    while they are free).
# 2. Unless PELTO_LAUNCHER_BINARY names a launcher already built for that cloud, configures
#    BUILD_DIR (default build-e2e) with the cloud's address and public key as build settings, the
#    self-updater's endpoint on the cloud's https side with the same key, and the cloud's
#    certificate as the one more authority a test build's self-updater trusts
#    (PELTO_UPDATER_EXTRA_CA), and builds the target pelto-launcher (PELTO_JOBS jobs, default one per core).
# 3. Runs launcher.e2e.mjs on a display of its own (Xvfb), a private session bus and an unlocked
#    gnome-keyring. Screenshots of each step go to BUILD_DIR/e2e-launcher/.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
cd "$root"
build=$(realpath -m "${1:-build-e2e}")
mkdir -p "$build"

bash scripts/build-ui.sh --deps-only
if [ -x build-tools/node/bin/node ]; then export PATH="$root/build-tools/node/bin:$PATH"; fi

state=$build/e2e-cloud
key=$(node tools/test-cloud/main.mjs --state "$state" --print-public-key)
certificate=$(node --input-type=module -e '
  import { ensureTlsCert } from "./tools/test-cloud/packages.mjs";
  console.log(ensureTlsCert(process.argv[1]).cert);' "$state")
port_is_free() {
  node -e 'const s = require("net").createServer(); s.once("error", () => process.exit(1)); s.listen(Number(process.argv[1]), "127.0.0.1", () => s.close())' "$1"
}
# The port kept in file $1 while it is free, else a new one (kept there).
kept_port() {
  local file=$1 port
  port=$(cat "$file" 2>/dev/null || true)
  if [ -z "$port" ] || ! port_is_free "$port"; then
    port=$(node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); })')
    echo "$port" > "$file"
  fi
  echo "$port"
}
port=$(kept_port "$build/e2e-cloud.port")
https_port=$(kept_port "$build/e2e-cloud.https-port")
while [ "$https_port" = "$port" ]; do
  rm -f "$build/e2e-cloud.https-port"
  https_port=$(kept_port "$build/e2e-cloud.https-port")
done

if [ -z "${PELTO_LAUNCHER_BINARY:-}" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPELTO_BUILD_TESTS=OFF -DPELTO_BUILD_BENCH=OFF \
    -DPELTO_CLOUD_API_URL="http://127.0.0.1:$port" \
    -DPELTO_ERROR_REPORT_URL="http://127.0.0.1:$port" \
    -DPELTO_ARTIFACT_PUBLIC_KEY="$key" \
    -DPELTO_UPDATER_ENDPOINT="https://127.0.0.1:$https_port/public/launcher/update/{{target}}/{{current_version}}" \
    -DPELTO_UPDATER_PUBLIC_KEY="$(base64 -w0 "$state/keys/minisign.pub")" \
    -DPELTO_UPDATER_EXTRA_CA="$certificate" >/dev/null
  cmake --build "$build" --parallel "${PELTO_JOBS:-$(nproc)}" --target pelto-launcher
  export PELTO_LAUNCHER_BINARY=$build/pelto-launcher
fi
[ -x "$PELTO_LAUNCHER_BINARY" ] || { echo "e2e: no launcher at $PELTO_LAUNCHER_BINARY" >&2; exit 1; }

export PELTO_E2E_CLOUD_PORT=$port PELTO_E2E_CLOUD_HTTPS_PORT=$https_port PELTO_E2E_CLOUD_STATE=$state PELTO_E2E_SCREENSHOTS=$build/e2e-launcher
rm -rf "$PELTO_E2E_SCREENSHOTS"

# A display and a session bus of our own (tests/support/run-in-xvfb.sh, with a runtime folder of
# its own, so a launcher the user runs is never seen as already running), and an unlocked
# keyring in a home of its own.
keyring_home=$(mktemp -d /tmp/pelto-e2e-keyring-XXXXXX)
trap 'rm -rf "$keyring_home"' EXIT
env -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u XDG_RUNTIME_DIR \
  bash tests/support/run-in-xvfb.sh bash -c '
    HOME="$1" gnome-keyring-daemon --unlock --components=secrets >/dev/null <<<pw
    cd "$2" && exec node --test --test-concurrency=1 tests/e2e-launcher/launcher.e2e.mjs
  ' e2e "$keyring_home" "$root/ui"
