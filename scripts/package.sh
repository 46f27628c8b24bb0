#!/usr/bin/env bash
# Makes the Debian package of a release of the launcher: scripts/package.sh [BUILD_DIR] [cmake options...]
#
# Configures BUILD_DIR (default build-package) as a release build with the given options (the
# build settings, as the README's release example passes them), builds the program and packs it
# with CPack's DEB generator. The configuration is always a release one, whatever the options
# say: no test switches, no extra certificate authority, no sanitizers, no tests, and the web UI
# built from ui/ with the release's settings (never a UI built elsewhere, PELTO_UI_DIST). Only the
# options given here reach the release: every setting a cache holds (the test cloud's address
# and keys of a folder scripts/run.sh or the tests configured, say) would pass into it. So a
# folder with a cache that this script did not make is refused, and one it made (it leaves a
# stamp there) is configured from a fresh cache every time, its compiled objects reused where
# their commands are the same. Before packing, the built program is checked to carry no test
# switch. Installs what the build needs first (scripts/install-deps.sh). Prints the package's
# path on its last line.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-package}
shift $(($# > 0 ? 1 : 0))

fail() {
  echo "package: $*" >&2
  exit 1
}

cache=$dir/CMakeCache.txt
stamp=$dir/package.stamp
if [ -e "$cache" ] && [ ! -f "$stamp" ]; then
  fail "$dir was configured by something other than scripts/package.sh: the settings cached there would pass into the release; pack in a new folder"
fi

bash scripts/install-deps.sh
mkdir -p "$dir"
echo "configured by scripts/package.sh alone, from a fresh cache each time" >"$stamp"
rm -f "$cache"
# The release settings come after the caller's options, so that none of these can be undone.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" \
  -DPELTO_TEST_BUILD=OFF -DPELTO_UPDATER_EXTRA_CA= -DPELTO_UI_DIST= -DPELTO_SANITIZE=OFF -DPELTO_BUILD_TESTS=OFF \
  -DPELTO_BUILD_BENCH=OFF \
  >/dev/null
cmake --build "$dir" --parallel "${PELTO_JOBS:-$(nproc)}" --target pelto-launcher pelto_package_files
# Only the test variant of the program's switches reads this variable (src/shell/test_switches.cpp).
if grep -qaF PELTO_TEST_AUTOMATION "$dir/pelto-launcher"; then
  fail "$dir/pelto-launcher has the test switches: not packing it"
fi
rm -f "$dir"/pelto-launcher_*.deb
(cd "$dir" && cpack -G DEB -D CPACK_CMAKE_GENERATOR=Ninja >/dev/null)
realpath "$dir"/pelto-launcher_*.deb
