#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the launcher needs.
# Safe to run again: when everything is present it only checks and returns.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git mold clang-format
  # The Debian package: its build and checks.
  dpkg-dev lintian desktop-file-utils jq
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libfmt-dev
  libcurl4-openssl-dev libssl-dev libsodium-dev
  libarchive-dev libzip-dev libzstd-dev zlib1g-dev zstd
  libcpp-httplib-dev
  minisign postgresql-client nodejs adb lsof wrk nginx-light zip unzip curl ca-certificates openssl
  procps util-linux
  # Saving onto USB sticks: small FAT and exFAT images, mounted through FUSE where the kernel has
  # no driver for them.
  dosfstools fusefat exfatprogs exfat-fuse
  libsecret-1-dev gnome-keyring libsecret-tools dbus dbus-daemon
  # The window: GTK 3, WebKitGTK 4.1, the tray's indicator library (loaded at run time), Brotli for
  # the embedded UI, xdg-open for outside links.
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libx11-dev libbrotli-dev brotli xdg-utils
  # Window tests: a virtual display, a session bus, WebDriver for WebKitGTK, gdbus.
  xvfb dbus dbus-x11 webkit2gtk-driver libglib2.0-bin
  # UI browser tests: Debian's chromium (never a browser downloaded by npm).
  chromium
  # Fuzz targets: clang with libFuzzer, the sanitizers' runtimes and FuzzedDataProvider.h
  # (libclang-rt-19-dev, only recommended by clang-19), llvm-symbolizer for readable reports.
  clang-19 libfuzzer-19-dev libclang-rt-19-dev llvm-19
  # clang-tidy on the changed sources: LLVM 19's, which reads libstdc++ 12's <expected>.
  clang-tidy-19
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
  apt-get -o DPkg::Lock::Timeout=600 update
  apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}"
fi

# Some Node.js builds carry npm themselves; Debian's own nodejs needs the separate package.
if ! command -v npm >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends npm
fi
