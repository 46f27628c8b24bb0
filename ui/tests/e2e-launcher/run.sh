#!/usr/bin/env bash
# The end-to-end suite of the real launcher: bash ui/tests/e2e-launcher/run.sh [BUILD_DIR]
# With `--bench [STARTS]` after the folder it runs at-rest.bench.mjs (the window at start and at
# rest beside a bare WebKitGTK window) instead of the suite.
#
# 1. Takes the test cloud's ports, signing key and https certificate (scripts/test-cloud-settings.sh:
#    from the caller's environment when it prepared them, else reserved now with the state in
#    BUILD_DIR/e2e-cloud, kept between runs).
# 2. Unless PELTO_LAUNCHER_BINARY names a launcher already built for that cloud (scripts/test.sh
#    passes its own build's), configures BUILD_DIR (default build-e2e) as a test build for the
#    cloud and builds the target pelto-launcher (PELTO_JOBS jobs, default one per core).
# 3. Runs launcher.e2e.mjs on a display of its own (Xvfb), a private session bus and an unlocked
#    gnome-keyring. Screenshots of each step go to BUILD_DIR/e2e-launcher/.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
cd "$root"
build=$(realpath -m "${1:-build-e2e}")
mkdir -p "$build"
bench=
if [ "${2:-}" = --bench ]; then bench=${3:-5}; fi

bash scripts/build-ui.sh --deps-only
if [ -x build-tools/node/bin/node ]; then export PATH="$root/build-tools/node/bin:$PATH"; fi
source scripts/test-cloud-settings.sh
test_cloud_settings "$build/e2e-cloud"

if [ -z "${PELTO_LAUNCHER_BINARY:-}" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPELTO_BUILD_TESTS=OFF -DPELTO_BUILD_BENCH=OFF "${test_cloud_cmake_args[@]}" >/dev/null
  cmake --build "$build" --parallel "${PELTO_JOBS:-$(nproc)}" --target pelto-launcher
  export PELTO_LAUNCHER_BINARY=$build/pelto-launcher
fi
[ -x "$PELTO_LAUNCHER_BINARY" ] || { echo "e2e: no launcher at $PELTO_LAUNCHER_BINARY" >&2; exit 1; }

# The UI files the launcher embeds, which the benchmark shows in the bare window too.
if [ -z "${PELTO_BENCH_UI_DIST:-}" ] && [ -f "$build/CMakeCache.txt" ]; then
  PELTO_BENCH_UI_DIST=$(sed -n 's/^PELTO_EMBEDDED_UI_DIR:INTERNAL=//p' "$build/CMakeCache.txt")
  export PELTO_BENCH_UI_DIST
fi
export PELTO_E2E_CLOUD_PORT=$PELTO_TEST_CLOUD_PORT PELTO_E2E_CLOUD_HTTPS_PORT=$PELTO_TEST_CLOUD_HTTPS_PORT \
  PELTO_E2E_CLOUD_STATE=$PELTO_TEST_CLOUD_STATE PELTO_E2E_SCREENSHOTS=$build/e2e-launcher
rm -rf "$PELTO_E2E_SCREENSHOTS"

# A display and a session bus of our own (tests/support/run-in-xvfb.sh, with a runtime folder of
# its own, so a launcher the user runs is never seen as already running), and an unlocked
# keyring in a home of its own.
keyring_home=$(mktemp -d /tmp/pelto-e2e-keyring-XXXXXX)
trap 'rm -rf "$keyring_home"' EXIT
env -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u XDG_RUNTIME_DIR \
  bash tests/support/run-in-xvfb.sh bash -c '
    HOME="$1" gnome-keyring-daemon --unlock --components=secrets >/dev/null <<<pw
    cd "$2"
    if [ -n "$3" ]; then exec node tests/e2e-launcher/at-rest.bench.mjs "$3"; fi
    exec node --test --test-concurrency=1 tests/e2e-launcher/launcher.e2e.mjs
  ' e2e "$keyring_home" "$root/ui" "$bench"
