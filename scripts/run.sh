#!/usr/bin/env bash
# Installs what is needed and builds the launcher.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build
if [ -x build/pelto-launcher ]; then
  exec build/pelto-launcher
fi
echo "The launcher's window does not exist yet: the build holds the backend library and its tests."
