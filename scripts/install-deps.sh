#!/usr/bin/env bash
# The one list of Debian packages the project needs to build, test and run;
# with --bench also those that only the benchmark report needs (the reference
# implementations and servers it measures against). It holds on Debian 12 and
# 13: where the two releases name a package differently, the entry lists the
# names as "first|second", and the first that the archive has is installed.
#
# It installs packages and nothing else: no service is started during the
# install, and every service or socket unit the install enabled (nginx, the
# sound servers' user units) is disabled again, so the machine runs what it
# ran before. The tests and benchmarks start the servers they need themselves
# and stop them by pid. Idempotent: installs only what dpkg does not already
# have. The package manager's output goes to a log file, named on failure.
set -euo pipefail

PACKAGES=(
  # toolchain and build
  build-essential
  cmake
  ninja-build
  pkg-config
  clang
  # clang's sanitizer and fuzzer runtimes, of the release's default clang
  "libclang-rt-dev|libclang-rt-14-dev"
  python3
  # tests
  libgtest-dev
  libgmock-dev
  locales
  # the tools that tests run beside the programs: pgrep, ip
  procps
  iproute2
  # libraries and the oracles that tests compare against
  libicu-dev
  icu-devtools
  libssl-dev
  zlib1g-dev
  libglib2.0-dev
  libglibmm-2.4-dev
  libjsoncpp-dev
  # link-dispatcher: the rule search without backtracking
  libre2-dev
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
  # the browser whose native messaging the extension bridge is tested with
  chromium
  # sound library: client headers of the audio servers (the libraries load at
  # run time), the servers and tools its tests run, and sox as a WAV oracle
  libpipewire-0.3-dev
  libspa-0.2-dev
  pipewire
  pipewire-bin
  wireplumber
  dbus-daemon
  libpulse-dev
  libasound2-dev
  alsa-utils
  # ALSA's PulseAudio plug-in: the ALSA backend's underrun test plays through it
  libasound2-plugins
  sox
  # the capture agent: PipeWire's client library, loaded at run time
  "libpipewire-0.3-0t64|libpipewire-0.3-0"
  # mediaHub: gtk_init at start-up
  libgtk-3-dev
  # web server peers: HTTPS and WebSocket clients
  curl
  python3-websockets
  # desktop tracking: GTK 3 (test window, GdkPixbuf), Xinerama, XShm and the
  # PulseAudio client; window tools and a nested X server for its tests
  libxinerama-dev
  libxext-dev
  xdotool
  wmctrl
  xserver-xephyr
  # the desktop's URL-handler tools: link-dispatcher's tests register a
  # previous handler with xdg-mime and index it with update-desktop-database
  xdg-utils
  desktop-file-utils
  # screen-picker thumbnails: the JPEG decoder of client pictures, and
  # cjpeg/djpeg as the independent encoder and decoder of its tests
  libjpeg62-turbo-dev
  libjpeg-turbo-progs
  # link-dispatcher's root modes run the per-user registrations through sudo
  sudo
  # the screen cast's test rig: a headless compositor, a GTK 3 client of our
  # own through Debian's Python bindings, and PNG output of the demo
  mutter
  python3-gi
  gir1.2-gtk-3.0
  libpng-dev
  # the capture agent's input tests: the RemoteDesktop stand-in (GIO from
  # Python; mutter and python3-gi are in the rig above) and
  # gdbus to look into it
  gir1.2-glib-2.0
  libglib2.0-bin
)

# Only the benchmark report needs these: Google Benchmark, the reference
# libraries (spdlog's file sink, Boost.Beast, websocketpp) and servers (nginx,
# with wrk as its load).
BENCH_PACKAGES=(
  libbenchmark-dev
  libspdlog-dev
  libboost-dev
  libwebsocketpp-dev
  nginx
  wrk
)

root="$(cd "$(dirname "$0")/.." && pwd)"
case "${1:-}" in
  "") ;;
  --bench) PACKAGES+=("${BENCH_PACKAGES[@]}") ;;
  *) echo "usage: $0 [--bench]" >&2; exit 2 ;;
esac

log="$root/.deps/install-deps.log"
mkdir -p "$root/.deps"
: >"$log"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# Runs one step with its output in the log; on failure says where to look.
quietly() {
  if ! "$@" >>"$log" 2>&1; then
    echo "install-deps: failed: $*" >&2
    echo "install-deps: the package manager's output is in $log" >&2
    exit 1
  fi
}

# A new machine's boot-time updates often hold the package manager's locks
# when the first command runs. apt-get install waits for the dpkg lock by
# itself (DPkg::Lock::Timeout); apt-get update does not wait for the lists
# lock, so a step refused for a lock is tried again until the same time-out.
APT_LOCK_TIMEOUT=${QV_APT_LOCK_TIMEOUT:-900}
APT_LOCK_RETRY=${QV_APT_LOCK_RETRY:-5}
apt_step() {
  local start=$SECONDS said="" out
  while :; do
    out=$(mktemp)
    if "$@" -o DPkg::Lock::Timeout="$APT_LOCK_TIMEOUT" >"$out" 2>&1; then
      cat "$out" >>"$log"; rm -f "$out"
      return 0
    fi
    cat "$out" >>"$log"
    if ! grep -qE 'Could not get lock|Unable to acquire the dpkg frontend lock|Unable to lock' "$out"; then
      rm -f "$out"
      echo "install-deps: failed: $*" >&2
      echo "install-deps: the package manager's output is in $log" >&2
      exit 1
    fi
    rm -f "$out"
    if [ $((SECONDS - start)) -ge "$APT_LOCK_TIMEOUT" ]; then
      echo "install-deps: failed: another package manager holds the lock (waited ${APT_LOCK_TIMEOUT} s): $*" >&2
      echo "install-deps: the package manager's output is in $log" >&2
      exit 1
    fi
    if [ -z "$said" ]; then
      echo "install-deps: waiting up to ${APT_LOCK_TIMEOUT} s for another package manager to release its lock"
      said=1
    fi
    sleep "$APT_LOCK_RETRY"
  done
}

# The links by which systemd and SysV init start a service: system units,
# every account's user units, and runlevel start links.
service_links() {
  find /etc/systemd/system /etc/systemd/user -type l 2>/dev/null || true
  find /etc/rc?.d -name 'S*' -type l 2>/dev/null || true
}

# Disables what the install enabled, with systemctl and update-rc.d as an
# administrator would (both work without a running init), so a later upgrade
# of the package keeps it disabled.
disable_new_services() {
  local before="$1" link unit
  while IFS= read -r link; do
    [ -L "$link" ] || continue
    case "$link" in
      /etc/systemd/user/*)
        unit=$(basename "$(readlink "$link")")
        quietly $SUDO systemctl --global --no-reload disable "$unit" ;;
      /etc/systemd/system/*)
        unit=$(basename "$(readlink "$link")")
        quietly $SUDO systemctl --no-reload disable "$unit" ;;
      /etc/rc?.d/*)
        unit=$(basename "$link"); unit=${unit#S[0-9][0-9]}
        quietly $SUDO update-rc.d "$unit" disable ;;
    esac
  done < <(comm -13 "$before" <(service_links | LC_ALL=C sort))
}

POLICY_RC_D=${QV_POLICY_RC_D:-/usr/sbin/policy-rc.d}
POLICY_MARKER="# written by install-deps.sh, removed when it ends; pid "

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

# Whether the archive offers the package itself (a name that only another package provides has no candidate).
in_archive() {
  local candidate
  candidate=$(apt-cache policy "$1" 2>/dev/null | awk '$1 == "Candidate:" {print $2}')
  [ -n "$candidate" ] && [ "$candidate" != "(none)" ]
}

# The entries none of whose names is installed.
missing=()
for entry in "${PACKAGES[@]}"; do
  found=""
  IFS='|' read -r -a names <<<"$entry"
  for name in "${names[@]}"; do
    if installed "$name"; then found=1; break; fi
  done
  [ -n "$found" ] || missing+=("$entry")
done

# libei and libeis (the emulated-input client and server libraries): the
# capture agent loads libei at run time, and its input tests need both with
# their headers. The release's own packages where it has them; otherwise they
# are fetched below.
LIBEI_PREFIX="$root/.deps/libei"
libei_fetched() {
  [ -e "$LIBEI_PREFIX/usr/lib/x86_64-linux-gnu/libeis.so.1" ] && [ -e "$LIBEI_PREFIX/usr/include/libei-1.0/libei.h" ]
}
libei_packages=""
if ! { installed libei-dev && installed libeis-dev; } && ! libei_fetched; then
  libei_packages=1
fi

if [ ${#missing[@]} -gt 0 ] || [ -n "$libei_packages" ]; then
  apt_step $SUDO apt-get update
fi

# Each entry becomes the first of its names that the archive has.
to_install=()
for entry in "${missing[@]}"; do
  IFS='|' read -r -a names <<<"$entry"
  chosen=""
  for name in "${names[@]}"; do
    if in_archive "$name"; then chosen=$name; break; fi
  done
  if [ -z "$chosen" ]; then
    echo "install-deps: failed: the package archive has none of: ${names[*]}" >&2
    exit 1
  fi
  to_install+=("$chosen")
done
if [ -n "$libei_packages" ] && in_archive libei-dev && in_archive libeis-dev; then
  to_install+=(libei-dev libeis-dev)
  libei_packages=""
fi

if [ ${#to_install[@]} -gt 0 ]; then
  echo "install-deps: installing ${#to_install[@]} packages: ${to_install[*]}"
  export DEBIAN_FRONTEND=noninteractive
  before="$(mktemp)"
  policy_made=""
  # Also after a failed install: what got configured stays disabled.
  cleanup() {
    trap - EXIT
    disable_new_services "$before"
    rm -f "$before"
    if [ -n "$policy_made" ]; then $SUDO rm -f "$POLICY_RC_D"; fi
  }
  trap cleanup EXIT
  service_links | LC_ALL=C sort >"$before"
  # policy-rc.d's status 101 tells the packages' scripts not to start their
  # services; a machine that has its own policy keeps it. Ours carries a
  # marker with our process id, so the one a killed run left behind is
  # told from the machine's own and from that of a run still going.
  if [ -e "$POLICY_RC_D" ] && [ ! -L "$POLICY_RC_D" ]; then
    left_by=$(sed -n "s/^$POLICY_MARKER\([0-9][0-9]*\)\$/\1/p" "$POLICY_RC_D" 2>/dev/null | head -n 1)
    if [ -n "$left_by" ] && ! kill -0 "$left_by" 2>/dev/null; then
      echo "install-deps: removing the $POLICY_RC_D that an ended run (pid $left_by) left behind"
      $SUDO rm -f "$POLICY_RC_D"
    fi
  fi
  if [ ! -e "$POLICY_RC_D" ] && [ ! -L "$POLICY_RC_D" ]; then
    printf '#!/bin/sh\n%s%s\nexit 101\n' "$POLICY_MARKER" "$$" | $SUDO tee "$POLICY_RC_D" >/dev/null
    $SUDO chmod 755 "$POLICY_RC_D"
    policy_made=1
  fi
  apt_step $SUDO apt-get install -y --no-install-recommends "${to_install[@]}"
  cleanup
fi

# A release without libei (Debian 12): both are fetched from Debian 13
# through an apt configuration of their own (the system's sources, lists and
# cache stay untouched) and unpacked into a folder of the work tree that git
# ignores. They depend on libc only.
# Whatever version Debian 13 has now: a pinned one leaves the archive at its next point release.
fetch_libei() {
  local apt_dir="$1"
  mkdir -p "$apt_dir/parts" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/debs"
  echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian trixie main" \
    > "$apt_dir/sources.list"
  local apt_options=(-o Dir::Etc::SourceList="$apt_dir/sources.list" -o Dir::Etc::SourceParts="$apt_dir/parts"
    -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache" -o APT::Sandbox::User=root)
  apt-get "${apt_options[@]}" update &&
    (cd "$apt_dir/debs" && apt-get "${apt_options[@]}" download \
      libei1 libeis1 libei-dev libeis-dev) &&
    rm -rf "$LIBEI_PREFIX.new" && mkdir -p "$LIBEI_PREFIX.new" &&
    for deb in "$apt_dir"/debs/*.deb; do dpkg-deb -x "$deb" "$LIBEI_PREFIX.new" || return 1; done &&
    rm -rf "$LIBEI_PREFIX" && mv "$LIBEI_PREFIX.new" "$LIBEI_PREFIX"
}
if [ -n "$libei_packages" ]; then
  echo "install-deps: fetching libei from Debian 13 into $LIBEI_PREFIX"
  apt_dir="$(mktemp -d)"
  # Without them the agent still builds and runs with input off; only the input tests are left out.
  if ! fetch_libei "$apt_dir" >>"$log" 2>&1; then
    echo "install-deps: warning: libei could not be fetched (see $log); the input tests are not built" >&2
  fi
  rm -rf "$apt_dir"
fi
echo "install-deps: done"
