#!/usr/bin/env bash
# The one list of Debian packages the project needs to build, test and run.
# Idempotent: installs only what dpkg does not already have.
set -euo pipefail

PACKAGES=(
  # toolchain and build
  build-essential
  cmake
  ninja-build
  pkg-config
  clang
  libclang-rt-14-dev
  python3
  # tests and benchmarks
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  locales
  # libraries and the oracles that tests compare against
  libicu-dev
  icu-devtools
  libssl-dev
  zlib1g-dev
  libglib2.0-dev
  libglibmm-2.4-dev
  libspdlog-dev
  libjsoncpp-dev
  # desktop peers that tests start and stop: an X server with a window
  # manager, and a sound server
  xvfb
  xauth
  openbox
  x11-utils
  pulseaudio
  pulseaudio-utils
  # TLS peers and scanners that the socket and TLS tests run against
  openssl
  testssl.sh
  sslscan
  # the desktop's URL-handler tools: link-dispatcher's tests register a
  # previous handler with xdg-mime and index it with update-desktop-database
  xdg-utils
  desktop-file-utils
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
