#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: clang-tidy on the program's sources the
# change touches, the backend's and the window's tests once in a plain build and once under
# AddressSanitizer and UndefinedBehaviorSanitizer, the web UI's tests in Debian's chromium, the
# end-to-end suite through the plain build's launcher, the Debian package made from that build
# (installed, started and purged), and every fuzz target for a short while. Exits non-zero when
# a test fails; prints the time each phase began and took.
#
# Both builds are test builds pointed at the test cloud on loopback (scripts/test-cloud-settings.sh),
# and embed one web UI built for it, which the UI's own tests use too.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

phase_name=
phase_start=$SECONDS
run_start=$SECONDS
phase() {
  if [ -n "$phase_name" ]; then
    echo "== $(date -u +%H:%M:%S) done: $phase_name ($((SECONDS - phase_start)) s)"
  fi
  phase_name=$1
  phase_start=$SECONDS
  [ -z "$phase_name" ] || echo "== $(date -u +%H:%M:%S) $phase_name"
}

phase "set-up"
bash scripts/install-deps.sh
bash scripts/fetch-test-fixtures.sh
# A caller's NODE_ENV must not change the UI build: the set-up and the UI build below run with
# the values that did ("production" left out the build tools; "development" built React's
# development bundle, over the size budget the UI tests check).
NODE_ENV=production bash scripts/build-ui.sh --deps-only
if [ -x build-tools/node/bin/node ]; then export PATH="$root/build-tools/node/bin:$PATH"; fi

phase "format check"
git ls-files -z -- '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror

# The local PostgreSQL cluster's ports (55432-55451) and the test cloud's (55480-55499) lie inside
# Linux's ephemeral range: keep the kernel from handing them to the outgoing connections of tests
# running in parallel, which would make the port tests see them taken or the cloud unable to
# listen where the builds expect it. Added to what is reserved already; skipped where not allowed.
reserved=/proc/sys/net/ipv4/ip_local_reserved_ports
for range in 55432-55451 55480-55499; do
  if [ -w "$reserved" ] && ! grep -q "$range" "$reserved"; then
    current=$(cat "$reserved")
    echo "${current:+$current,}$range" > "$reserved" 2>/dev/null || true
  fi
done
source scripts/test-cloud-settings.sh
test_cloud_settings build/test-cloud
jobs=${PELTO_JOBS:-$(nproc)}

phase "web UI build"
ui_dist=$root/build-ui-test/dist
env "${test_cloud_ui_env[@]}" NODE_ENV=development PELTO_UI_OUT_DIR="$ui_dist" bash scripts/build-ui.sh

# Line tables are enough for the backtraces of a failing test. A warning fails the builds here.
test_build=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DPELTO_WARNINGS_AS_ERRORS=ON -DPELTO_UI_DIST="$ui_dist"
  "${test_cloud_cmake_args[@]}")
phase "build"
bash scripts/build.sh build "${test_build[@]}"
phase "build under sanitizers"
bash scripts/build.sh build-asan -DPELTO_SANITIZE=ON -DPELTO_BUILD_BENCH=OFF "${test_build[@]}"

# A test program labelled must-run (PostgreSQL, runtime packages) fails when a test skipped
# itself or none ran, so a machine where they cannot run fails here.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
# Only the sources this change touches (scripts/clang-tidy-changed.sh), through the plain build's
# compile commands.
phase "clang-tidy on changed sources"
PELTO_JOBS=$jobs bash scripts/clang-tidy-changed.sh build || status=1
phase "tests"
ctest --test-dir build --output-on-failure --parallel "$jobs" || status=1
phase "tests under sanitizers"
ctest --test-dir build-asan --output-on-failure --parallel "$jobs" || status=1
phase "web UI tests"
PELTO_UI_DIST=$ui_dist bash scripts/test-ui.sh || status=1
phase "end to end through the real launcher"
PELTO_LAUNCHER_BINARY=$root/build/pelto-launcher bash ui/tests/e2e-launcher/run.sh build/e2e || status=1
phase "Debian package"
bash scripts/test-package.sh build || status=1
phase "fuzz targets"
bash scripts/fuzz-ci.sh || status=1
phase ""
echo "== $(date -u +%H:%M:%S) all phases: $((SECONDS - run_start)) s, $([ $status -eq 0 ] && echo passed || echo FAILED)"
exit $status
