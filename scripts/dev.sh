#!/usr/bin/env bash
# Set-up, build and run in one step on Debian/Ubuntu.
#   scripts/dev.sh run    install what is missing, build, start the program
#   scripts/dev.sh test   install what is missing, build, run every test
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${GLASOPIS_BUILD_DIR:-$here/build}"
mode="${1:-}"

packages=(
  build-essential cmake ninja-build pkg-config ccache
  qt6-base-dev libgl-dev qtkeychain-qt6-dev libsqlite3-dev libcurl4-openssl-dev
  nlohmann-json3-dev libzip-dev zipcmp zipmerge ziptool
  googletest libgtest-dev libgmock-dev libcpp-httplib-dev libbenchmark-dev
  ffmpeg espeak-ng python3 python3-docx dbus gnome-keyring
  ca-certificates qt6-translations-l10n
)
# npm (for the pinned whisper.cpp source) comes from Debian only where no Node.js is installed:
# a machine's own Node.js conflicts with Debian's npm package.
command -v npm >/dev/null || packages+=(nodejs npm)

install_missing() {
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  echo "Installing: ${missing[*]}"
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

configure_and_build() {
  local generator=()
  command -v ninja >/dev/null && generator=(-G Ninja)
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$here" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo
  fi
  cmake --build "$build" --parallel "$(nproc)"
}

case "$mode" in
  run)
    install_missing
    configure_and_build
    exec "$build/glasopis"
    ;;
  test)
    install_missing
    configure_and_build
    # The credential-store test talks to a real Secret Service: a private D-Bus session with
    # gnome-keyring, its keyring files in a throw-away folder.
    keyring_home="$(mktemp -d)"
    trap 'rm -rf "$keyring_home"' EXIT
    export XDG_DATA_HOME="$keyring_home/data" XDG_RUNTIME_DIR="$keyring_home/run"
    mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
    chmod 700 "$XDG_RUNTIME_DIR"
    export QT_QPA_PLATFORM=offscreen
    dbus-run-session -- bash -c '
      printf "glasopis-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
      ctest --test-dir "$0" --output-on-failure --timeout 600 -j2
    ' "$build"
    ;;
  *)
    echo "usage: scripts/dev.sh run|test" >&2
    exit 2
    ;;
esac
