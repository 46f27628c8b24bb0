#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the launcher needs.
# Safe to run again: when everything is present it only checks and returns.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libfmt-dev
  libcurl4-openssl-dev libssl-dev libsodium-dev
  libarchive-dev libzip-dev libzstd-dev zlib1g-dev zstd
  libcpp-httplib-dev
  minisign postgresql-client nodejs adb lsof wrk zip unzip curl ca-certificates
  procps util-linux
  clang-19 libfuzzer-19-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages (${missing[*]}); run as root" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Some Node.js builds carry npm themselves; Debian's own nodejs needs the separate package.
if ! command -v npm >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends npm
fi
