#!/usr/bin/env bash
# Tests the web UI: ESLint over ui/ and the vitest tables, then the built UI in Debian's chromium
# against the test cloud (tools/test-cloud) with a stand-in of the shell's bridge. Screenshots are
# kept in build-ui-test/screenshots/ (ignored by git). With --bench it runs the first-catalogue
# benchmark instead of the tests.
#
# The UI under test is built for the test cloud (scripts/test-cloud-settings.sh) into
# build-ui-test/dist, unless PELTO_UI_DIST names one already built with those settings (as
# scripts/test.sh does, which builds it once for its launcher builds and this script).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/build-ui.sh --deps-only
if [ -x build-tools/node/bin/node ]; then
  export PATH="$root/build-tools/node/bin:$PATH"
fi
if [ ! -x /usr/bin/chromium ]; then
  echo "test-ui: /usr/bin/chromium is missing (Debian's chromium package)" >&2
  exit 1
fi
source scripts/test-cloud-settings.sh
test_cloud_settings build-ui-test/cloud

bench=false
if [ "${1:-}" = --bench ]; then bench=true; fi
if ! $bench; then
  echo "== UI lint"
  (cd ui && npx eslint .)
  echo "== UI unit tests"
  (cd ui && npx vitest run)
fi

out=$root/build-ui-test
rm -rf "$out/controls" "$out/screenshots"
dist=${PELTO_UI_DIST:-}
if [ -z "$dist" ]; then
  dist=$out/dist
  echo "== UI test build (cloud at http://127.0.0.1:$PELTO_TEST_CLOUD_PORT)"
  env "${test_cloud_ui_env[@]}" PELTO_UI_OUT_DIR="$dist" bash scripts/build-ui.sh
fi
echo "== UI size budget"
node ui/scripts/size-budget.mjs "$dist"
(cd ui && VITE_CONFIG_NATIVE_IGNORE_WARNING=true npx vite build tests/browser/controls \
  --config tests/browser/controls/vite.config.ts --outDir "$out/controls" --emptyOutDir --logLevel warn)

cd ui
run=(node --test --test-concurrency=1 tests/browser/*.test.mjs)
if $bench; then run=(node tests/browser/first-catalogue.bench.mjs); fi
echo "== UI browser ${run[*]}"
# Each test world makes a cloud state of its own (the cloud's key matters to no launcher here).
env -u PELTO_TEST_CLOUD_STATE "${test_cloud_ui_env[@]}" PELTO_UI_DIST="$dist" PELTO_UI_CONTROLS="$out/controls" \
  PELTO_UI_SCREENSHOTS="$out/screenshots" "${run[@]}"
