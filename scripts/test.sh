#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the backend's and the window's tests once
# in a plain build and once under AddressSanitizer and UndefinedBehaviorSanitizer, the web UI's
# tests in Debian's chromium, the end-to-end suite through the real launcher window, and every
# fuzz target for a short while. Exits non-zero when a test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/fetch-test-fixtures.sh

bash scripts/build.sh build
bash scripts/build.sh build-asan -DPELTO_SANITIZE=ON -DPELTO_BUILD_BENCH=OFF

# The local PostgreSQL cluster's ports (55432-55451) lie inside Linux's ephemeral range: keep the
# kernel from handing them to the outgoing connections of tests running in parallel, which would
# make the port tests see them taken. Added to what is reserved already; skipped where not allowed.
reserved=/proc/sys/net/ipv4/ip_local_reserved_ports
if [ -w "$reserved" ] && ! grep -q '55432-55451' "$reserved"; then
  current=$(cat "$reserved")
  echo "${current:+$current,}55432-55451" > "$reserved" 2>/dev/null || true
fi

# A test program labelled must-run (PostgreSQL, runtime packages) fails when all its tests
# skipped themselves or none ran, so a machine where they cannot run fails here.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
echo "== tests"
ctest --test-dir build --output-on-failure --parallel "${PELTO_JOBS:-$(nproc)}" || status=1
echo "== tests under sanitizers"
ctest --test-dir build-asan --output-on-failure --parallel "${PELTO_JOBS:-$(nproc)}" || status=1
echo "== web UI tests"
bash scripts/test-ui.sh || status=1
echo "== end to end through the real launcher"
bash ui/tests/e2e-launcher/run.sh build-e2e || status=1
echo "== fuzz targets"
bash scripts/fuzz-ci.sh || status=1
exit $status
