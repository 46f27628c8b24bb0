#!/usr/bin/env bash
# Makes the Debian package of the launcher: scripts/package.sh [BUILD_DIR] [cmake options...]
#
# Configures BUILD_DIR (default build-package) as a release build with the given options (the
# build settings, as the README's release example passes them) when there are any or the
# folder is new, builds the program and packs it with CPack's DEB generator. A folder that is
# already configured (CI packs the build it tested) is packed as it is. Installs what the build
# needs first (scripts/install-deps.sh). Prints the package's path on its last line.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-package}
shift $(($# > 0 ? 1 : 0))
bash scripts/install-deps.sh
if [ $# -gt 0 ] || [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELTO_BUILD_TESTS=OFF -DPELTO_BUILD_BENCH=OFF \
    "$@" >/dev/null
fi
cmake --build "$dir" --parallel "${PELTO_JOBS:-$(nproc)}" --target pelto-launcher pelto_package_files
(cd "$dir" && cpack -G DEB -D CPACK_CMAKE_GENERATOR=Ninja >/dev/null)
package=$(ls -t "$dir"/pelto-launcher_*.deb | head -1)
realpath "$package"
