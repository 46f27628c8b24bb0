#!/usr/bin/env bash
# Tests the web UI: the vitest tables, then the built UI in Debian's chromium against the test
# cloud (tools/test-cloud) with a stand-in of the shell's bridge. Screenshots are kept in
# build-ui-test/screenshots/ (ignored by git). Its own builds go to build-ui-test/; dist/ is
# left as it is. With --bench it runs the first-catalogue benchmark instead of the tests.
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

cd ui
bench=false
if [ "${1:-}" = --bench ]; then bench=true; fi
if ! $bench; then
  echo "== UI unit tests"
  npx vitest run
fi

# The test build talks to the test cloud on a loopback port picked now; the tests start the
# cloud on that same port.
port=$(node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); })')
# A key of its own, so the tests see the build setting reach the reports.
error_report_key=0123456789abcdef0123456789abcdef
out=$root/build-ui-test
rm -rf "$out/dist" "$out/controls" "$out/screenshots"
echo "== UI test build (cloud at http://127.0.0.1:$port)"
PELTO_CLOUD_API_URL="http://127.0.0.1:$port" \
PELTO_ERROR_REPORT_URL="http://127.0.0.1:$port" \
PELTO_ERROR_REPORT_KEY="$error_report_key" \
PELTO_DOCS_URL="https://docs.pelto.test" \
PELTO_TERMS_URL="https://pelto.test/termos-de-uso" \
PELTO_PRIVACY_URL="https://pelto.test/politica-de-privacidade" \
  npx vite build --outDir "$out/dist" --emptyOutDir --logLevel warn
VITE_CONFIG_NATIVE_IGNORE_WARNING=true npx vite build tests/browser/controls \
  --config tests/browser/controls/vite.config.ts --outDir "$out/controls" --emptyOutDir

run=(node --test --test-concurrency=1 tests/browser/*.test.mjs)
if $bench; then run=(node tests/browser/first-catalogue.bench.mjs); fi
echo "== UI browser ${run[*]}"
PELTO_UI_DIST="$out/dist" PELTO_ERROR_REPORT_KEY="$error_report_key" PELTO_UI_CONTROLS="$out/controls" PELTO_UI_SCREENSHOTS="$out/screenshots" PELTO_TEST_CLOUD_PORT="$port" \
  "${run[@]}"
