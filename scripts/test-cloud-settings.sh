# Sourced by the test scripts (scripts/test.sh, scripts/test-ui.sh, ui/tests/e2e-launcher/run.sh):
# the test cloud's loopback ports, its signing key and https certificate, and the build settings
# that point a launcher build and a UI build at it. Needs node 20.19 or later on the PATH and
# the repository root as the working folder.
#
#   test_cloud_settings STATE_DIR
#
# When the caller's environment already names a prepared cloud (PELTO_TEST_CLOUD_PORT,
# PELTO_TEST_CLOUD_HTTPS_PORT and PELTO_TEST_CLOUD_STATE, as scripts/test.sh exports them for
# the scripts it runs), that one is used. Otherwise a pair of ports is reserved for the life of
# the calling shell and the key and certificate are made in STATE_DIR (kept between runs).
# Exports PELTO_TEST_CLOUD_PORT, PELTO_TEST_CLOUD_HTTPS_PORT and PELTO_TEST_CLOUD_STATE, and
# sets the arrays test_cloud_cmake_args (CMake options of a test build) and test_cloud_ui_env
# (VAR=value settings of the UI build).
#
# The ports come from 55480-55499, which scripts/test.sh asks the kernel to keep out of the
# ephemeral range: a port compiled into a build minutes before the cloud listens there must not
# be handed meanwhile to an outgoing connection. Two runs on one machine take different pairs:
# each holds a lock on its pair (flock on a file in /tmp) as long as it runs.

test_cloud_first_port=55480
test_cloud_last_port=55499

test_cloud_port_is_free() {
  node -e 'const s = require("net").createServer(); s.once("error", () => process.exit(1)); s.listen(Number(process.argv[1]), "127.0.0.1", () => s.close())' "$1"
}

# Takes the first pair of ports whose lock is free and that nothing listens on; the lock's
# descriptor stays open in the calling shell (and its children) until it ends.
test_cloud_reserve_ports() {
  local locks=${TMPDIR:-/tmp}/pelto-test-cloud-ports port fd
  mkdir -p "$locks"
  chmod 1777 "$locks" 2>/dev/null || true
  for ((port = test_cloud_first_port; port < test_cloud_last_port; port += 2)); do
    exec {fd}>>"$locks/$port.lock" || continue
    if flock -n "$fd" && test_cloud_port_is_free "$port" && test_cloud_port_is_free $((port + 1)); then
      test_cloud_lock_fd=$fd
      PELTO_TEST_CLOUD_PORT=$port
      PELTO_TEST_CLOUD_HTTPS_PORT=$((port + 1))
      return 0
    fi
    exec {fd}>&-
  done
  echo "test cloud: no free pair of ports in $test_cloud_first_port-$test_cloud_last_port" >&2
  return 1
}

test_cloud_settings() {
  local state=$1
  if [ -z "${PELTO_TEST_CLOUD_PORT:-}" ] || [ -z "${PELTO_TEST_CLOUD_HTTPS_PORT:-}" ] ||
    [ -z "${PELTO_TEST_CLOUD_STATE:-}" ]; then
    test_cloud_reserve_ports || return 1
    mkdir -p "$state"
    PELTO_TEST_CLOUD_STATE=$(realpath "$state")
  fi
  export PELTO_TEST_CLOUD_PORT PELTO_TEST_CLOUD_HTTPS_PORT PELTO_TEST_CLOUD_STATE

  local key certificate cloud
  key=$(node tools/test-cloud/main.mjs --state "$PELTO_TEST_CLOUD_STATE" --print-public-key) || return 1
  certificate=$(node --input-type=module -e '
    import { ensureTlsCert } from "./tools/test-cloud/packages.mjs";
    console.log(ensureTlsCert(process.argv[1]).cert);' "$PELTO_TEST_CLOUD_STATE") || return 1
  cloud=http://127.0.0.1:$PELTO_TEST_CLOUD_PORT

  # A report key of its own, so that the tests see the setting reach the reports.
  test_cloud_ui_env=(
    PELTO_CLOUD_API_URL="$cloud"
    PELTO_ERROR_REPORT_URL="$cloud"
    PELTO_ERROR_REPORT_KEY=0123456789abcdef0123456789abcdef
    PELTO_DOCS_URL=https://docs.pelto.test
    PELTO_TERMS_URL=https://pelto.test/termos-de-uso
    PELTO_PRIVACY_URL=https://pelto.test/politica-de-privacidade
  )
  test_cloud_cmake_args=()
  local setting
  for setting in "${test_cloud_ui_env[@]}"; do
    test_cloud_cmake_args+=("-D$setting")
  done
  # Artifacts and the launcher's updates are signed with the cloud's key; the self-updater
  # reaches the cloud's https side, whose certificate a test build trusts besides the system's;
  # tests may drive a test build's window through WebDriver.
  test_cloud_cmake_args+=(
    -DPELTO_TEST_BUILD=ON
    -DPELTO_ARTIFACT_PUBLIC_KEY="$key"
    -DPELTO_UPDATER_ENDPOINT="https://127.0.0.1:$PELTO_TEST_CLOUD_HTTPS_PORT/public/launcher/update/{{target}}/{{current_version}}"
    -DPELTO_UPDATER_PUBLIC_KEY="$(base64 -w0 "$PELTO_TEST_CLOUD_STATE/keys/minisign.pub")"
    -DPELTO_UPDATER_EXTRA_CA="$certificate"
  )
}
