#!/usr/bin/env bash
# Tests the launcher's Debian package: scripts/test-package.sh [BUILD_DIR]
#
# Packs the already built BUILD_DIR (default build; a test build, since WebDriver drives the
# installed window) as it is configured, and checks that scripts/package.sh (which packs
# releases of its own options only) refuses that folder and one configured as scripts/run.sh
# configures its own, and configures a folder of its own from a fresh cache, that the package
# says it is a test build, that lintian reports no error, that apt-get installs the package,
# that its files sit in their places with their modes, that the installed program, started as
# an unprivileged user on a display and session bus of its own, opens its window ("Pelto
# Suite"), reports the adb beside it as its own and leaves its updates to the package manager,
# and that apt-get purge leaves nothing of it. Needs root; never leaves the package installed.
# Two runs on one machine (two CI runs side by side) take turns: the package is the machine's.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
if [ -z "${PELTO_PACKAGE_TEST_TURN:-}" ]; then
  PELTO_PACKAGE_TEST_TURN=1 exec flock --close /tmp/pelto-test-package.lock bash "$root/scripts/test-package.sh" "$@"
fi
build=${1:-build}
user=pelto-test

fail() {
  echo "package test: $*" >&2
  exit 1
}
[ "$(id -u)" -eq 0 ] || fail "needs root (apt-get install and purge)"
if dpkg-query -W -f='${Status}' pelto-launcher 2>/dev/null | grep -q 'install ok installed'; then
  fail "pelto-launcher is installed on this machine already; not touching it"
fi

work=$(mktemp -d /tmp/pelto-package-XXXXXX)
installed=false
cleanup() {
  if $installed; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y pelto-launcher >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# scripts/package.sh makes releases of the options it is given and nothing else. It refuses a
# folder that something else configured, whose cached settings would pass into the release,
# before it configures, builds or packs anything there: the test build, and a folder configured
# as scripts/run.sh configures build-run (the test cloud's address and its artifact key, no test
# switch). A folder it made itself it configures from a fresh cache, whatever was cached there
# since. It runs here with a cmake in front of the real one that logs every call and stops at
# the build, so that none of these checks builds anything.
mkdir "$work/bin"
cat >"$work/bin/cmake" <<EOF
#!/usr/bin/env bash
echo "\$*" >>"$work/cmake.log"
if [ "\${1:-}" = --build ]; then echo "stand-in cmake: not building" >&2; exit 1; fi
exec "$(type -P cmake)" "\$@"
EOF
chmod 0755 "$work/bin/cmake"
package() {
  : >"$work/cmake.log"
  PATH=$work/bin:$PATH bash scripts/package.sh "$@" 2>&1
}
# The test cloud's address and key, as scripts/run.sh gets them (with the same node).
if [ -x build-tools/node/bin/node ]; then export PATH="$root/build-tools/node/bin:$PATH"; fi
run_cloud=http://127.0.0.1:8787
run_key=$(node tools/test-cloud/main.mjs --state "$work/cloud" --print-public-key)
configure_as_run() {
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELTO_BUILD_TESTS=OFF -DPELTO_BUILD_BENCH=OFF \
    -DPELTO_CLOUD_API_URL="$run_cloud" -DPELTO_ERROR_REPORT_URL="$run_cloud" -DPELTO_ARTIFACT_PUBLIC_KEY="$run_key" \
    -DPELTO_UPDATER_ENDPOINT="https://127.0.0.1:9/public/launcher/update/{{target}}/{{current_version}}" >/dev/null
}
expect_refused() {
  local folder=$1 what=$2 refusal
  rm -f "$folder"/pelto-launcher_*.deb
  if refusal=$(package "$folder"); then
    fail "scripts/package.sh packed $what $folder: $refusal"
  fi
  grep -q "was configured by something other than scripts/package.sh" <<<"$refusal" ||
    fail "scripts/package.sh did not refuse $what $folder as configured elsewhere: $refusal"
  [ ! -s "$work/cmake.log" ] || fail "scripts/package.sh refused $what $folder after running: cmake $(head -1 "$work/cmake.log")"
  if compgen -G "$folder/pelto-launcher_*.deb" >/dev/null; then
    fail "scripts/package.sh left a package in $folder"
  fi
  echo "scripts/package.sh refuses $what: ${refusal##*$'\n'}"
}
expect_refused "$build" "the test build"
configure_as_run "$work/run"
expect_refused "$work/run" "a folder configured as scripts/run.sh configures build-run"

# Its own folder, configured since as scripts/run.sh configures build-run: packing there again
# configures it from nothing, so the release knows neither the test cloud's address nor its key.
# Nor does a UI built elsewhere with them reach it when named among the options (PELTO_UI_DIST,
# the test build's): its UI is built from ui/ with the release's settings.
package_own() {
  local out
  if out=$(package "$work/own" "$@"); then
    fail "the stand-in cmake did not stop scripts/package.sh: $out"
  fi
  grep -q "stand-in cmake: not building" <<<"$out" || fail "scripts/package.sh failed on its own folder: $out"
}
package_own
configure_as_run "$work/own"
grep -qF -- "$run_key" "$work/own/CMakeCache.txt" || fail "configured as scripts/run.sh does, $work/own has not its key"
test_ui=$(sed -n 's/^PELTO_UI_DIST:PATH=//p' "$build/CMakeCache.txt")
[ -f "$test_ui/index.html" ] || fail "$build names no built UI (PELTO_UI_DIST)"
package_own -DPELTO_UI_DIST="$test_ui"
for setting in "$run_cloud" "$run_key"; do
  if grep -qF -- "$setting" "$work/own/CMakeCache.txt" "$work/own/build.ninja" "$work/own/compile_commands.json"; then
    fail "scripts/package.sh kept $setting, cached in its own folder since"
  fi
done
grep -qx 'PELTO_UI_DIST:PATH=' "$work/own/CMakeCache.txt" || fail "scripts/package.sh took the UI built in $test_ui"
grep -qF 'scripts/build-ui.sh' "$work/own/build.ninja" || fail "scripts/package.sh does not build the UI from ui/"
echo "scripts/package.sh configures its own folder from a fresh cache, with its own UI"

# The test build packed as it is: a package that cannot pass for a release.
cmake --build "$build" --parallel "${PELTO_JOBS:-$(nproc)}" --target pelto-launcher pelto_package_files
(cd "$build" && cpack -G DEB -D CPACK_CMAKE_GENERATOR=Ninja >/dev/null)
deb=$(realpath "$build"/pelto-launcher_*.deb)
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"
version=$(dpkg-deb -f "$deb" Version)
[[ "$version" == *~test ]] || fail "the test build's package has the version $version, as a release would"
dpkg-deb -f "$deb" Description | grep -qi 'test build' || fail "the test build's package does not say that it is one"
echo "marked as a test build: version $version, $(dpkg-deb -f "$deb" Description | head -1)"
echo "Depends: $(dpkg-deb -f "$deb" Depends)"
echo "Recommends: $(dpkg-deb -f "$deb" Recommends)"
lint=$(lintian --allow-root "$deb" 2>&1 || true)
echo "lintian: ${lint:-no tags}"
if grep -q '^E: ' <<<"$lint"; then
  fail "lintian reports errors"
fi

export DEBIAN_FRONTEND=noninteractive
installed=true
apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "$deb" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "apt-get install failed"; }
mapfile -t owned < <(dpkg -L pelto-launcher)

# Places and modes.
check_mode() {
  local path=$1 expected=$2 got
  got=$(stat -c '%a %U:%G' "$path") || fail "$path is missing"
  [ "$got" = "$expected" ] || fail "$path: $got, expected $expected"
}
program=/usr/lib/pelto-launcher/pelto-launcher
check_mode "$program" "755 root:root"
[ "$(readlink -f /usr/bin/pelto-launcher)" = "$program" ] || fail "/usr/bin/pelto-launcher does not lead to $program"
[ -L /usr/lib/pelto-launcher/adb ] && [ -x /usr/lib/pelto-launcher/adb ] || fail "no adb beside the program"
/usr/lib/pelto-launcher/adb version >/dev/null || fail "the adb beside the program does not run"
for size in 32x32 128x128 256x256; do
  check_mode "/usr/share/icons/hicolor/$size/apps/com.usepelto.launcher.png" "644 root:root"
done
check_mode /usr/share/applications/com.usepelto.launcher.desktop "644 root:root"
desktop-file-validate /usr/share/applications/com.usepelto.launcher.desktop || fail "the desktop entry is not valid"
check_mode /usr/share/doc/pelto-launcher/copyright "644 root:root"
check_mode /usr/share/man/man1/pelto-launcher.1.gz "644 root:root"
echo "files: in place"

# The installed program, as an unprivileged user (run-unprivileged.sh creates the user once),
# driven through WebKitWebDriver on a display and session bus of its own.
bash tests/support/run-unprivileged.sh "$(type -P true)"
chmod 0755 "$work"
cp tests/support/run-in-xvfb.sh "$work/"
cat >"$work/drive.sh" <<'EOF'
#!/usr/bin/env bash
# Opens a session on the installed program and writes to $HOME/driven, one per line, its window
# title, its answer to `adb_devices` and its self-updater's answer to a download.
set -euo pipefail
for attempt in 1 2 3 4 5 6 7 8 9 10; do
  port=$((40000 + RANDOM % 20000))
  WebKitWebDriver --port="$port" >"$HOME/driver.log" 2>&1 &
  driver=$!
  for _ in $(seq 1 100); do
    if curl -sf "http://127.0.0.1:$port/status" >/dev/null; then break 2; fi
    kill -0 "$driver" 2>/dev/null || break
    sleep 0.1
  done
  kill "$driver" 2>/dev/null || true
done
url=http://127.0.0.1:$port
session=$(curl -sf -X POST "$url/session" -H 'content-type: application/json' \
  -d '{"capabilities":{"alwaysMatch":{"webkitgtk:browserOptions":{"binary":"/usr/bin/pelto-launcher","args":[]}}}}' |
  jq -r .value.sessionId)
curl -sf "$url/session/$session/title" | jq -r .value >"$HOME/driven"
curl -sf -X POST "$url/session/$session/execute/async" -H 'content-type: application/json' -d '{"script":
  "const done = arguments[arguments.length - 1]; window.__PELTO__.invoke(\"adb_devices\").then((ok) => done({ ok }), (err) => done({ err }));",
  "args": []}' | jq -c .value >>"$HOME/driven"
curl -sf -X POST "$url/session/$session/execute/async" -H 'content-type: application/json' -d '{"script":
  "const done = arguments[arguments.length - 1]; window.__PELTO__.invoke(\"plugin:updater|download\", { rid: 1 }).then((ok) => done({ ok }), (err) => done({ err }));",
  "args": []}' | jq -c .value >>"$HOME/driven"
curl -sf -X DELETE "$url/session/$session" >/dev/null || true
kill "$driver" 2>/dev/null || true
EOF
mkdir "$work/home"
chown "$user:" "$work/home"
runuser -u "$user" -- env -i PATH=/usr/bin:/bin HOME="$work/home" PELTO_TEST_AUTOMATION=1 \
  bash "$work/run-in-xvfb.sh" bash "$work/drive.sh" >"$work/drive.out" 2>"$work/drive.err" ||
  { cat "$work/drive.err" "$work/home/driver.log" >&2 2>/dev/null; fail "the installed program could not be driven"; }
mapfile -t driven <"$work/home/driven"
[ "${driven[0]:-}" = "Pelto Suite" ] || { cat "$work/drive.err" >&2; fail "window title: '${driven[0]:-}'"; }
echo "window: ${driven[0]}"
adb=${driven[1]:-}
[ "$(jq -r .ok.adbPath <<<"$adb")" = /usr/lib/pelto-launcher/adb ] && [ "$(jq -r .ok.bundled <<<"$adb")" = true ] ||
  fail "adb_devices answered $adb"
echo "adb_devices: $adb"
# The program of the package cannot replace itself: its self-updater says so before it asks for
# any update (none is known here), and sends the user to the package manager.
update=${driven[2]:-}
[ "$(jq -r .err <<<"$update")" = "o launcher em $program foi instalado pelo sistema e não pode se atualizar sozinho: atualize-o pelo gerenciador de pacotes do sistema" ] ||
  fail "the self-updater's download answered $update"
echo "self-updater download: $update"

# Purged, nothing of the package is left.
apt-get -o DPkg::Lock::Timeout=600 purge -y pelto-launcher >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "apt-get purge failed"; }
installed=false
# Folders the package shares with others (/usr/share/icons/hicolor/32x32/apps, ...) stay.
for path in "${owned[@]}"; do
  case "$path" in
    /usr/lib/pelto-launcher | /usr/share/doc/pelto-launcher) ;;
    *) [ -d "$path" ] && [ ! -L "$path" ] && continue ;;
  esac
  if [ -e "$path" ] || [ -L "$path" ]; then
    fail "$path is left after the purge"
  fi
done
if dpkg-query -W -f='${Status}' pelto-launcher 2>/dev/null | grep -q 'ok installed\|config-files'; then
  fail "dpkg still lists the package"
fi
echo "purge: nothing left"
