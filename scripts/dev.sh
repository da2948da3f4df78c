#!/usr/bin/env bash
# Set-up, build and run in one step on Debian/Ubuntu.
#   scripts/dev.sh run      install what is missing, build, start the program
#   scripts/dev.sh test     install what is missing, build, run every test
#   scripts/dev.sh package  Release builds of the Debian package and the portable folder
#                           (scripts/package-test.sh checks, installs and removes them)
#   scripts/dev.sh windows  the portable Windows folder, cross-built with MinGW against the
#                           libraries of scripts/windows-toolchain.sh (scripts/windows-test.sh
#                           tries it under Wine)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${GLASOPIS_BUILD_DIR:-$here/build}"
mode="${1:-}"

packages=(
  build-essential cmake ninja-build pkg-config ccache clang-format
  qt6-base-dev libgl-dev qtkeychain-qt6-dev libsqlite3-dev libcurl4-openssl-dev
  nlohmann-json3-dev libzip-dev zipcmp zipmerge ziptool libmd4c-dev libstemmer-dev
  googletest libgtest-dev libgmock-dev libcpp-httplib-dev libbenchmark-dev
  ffmpeg espeak-ng python3 python3-docx dbus gnome-keyring
  ca-certificates qt6-translations-l10n
  # The job view's player: Qt Multimedia with the MP3 decoder and sound output of its GStreamer
  # backend (its FFmpeg backend uses libavcodec, which ffmpeg above brings).
  qt6-multimedia-dev gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  # Deepgram's live draft while recording (optional in the build: without it the draft says so).
  qt6-websockets-dev
)
# Only the tests need these: LibreOffice opens the exported Word files.
# PulseAudio gives the player's tests a sound output that plays into nothing.
test_packages=(libreoffice-writer-nogui pulseaudio pulseaudio-utils)
# dpkg-shlibdeps and file find the package's library dependencies; the rest checks the package.
[ "$mode" = package ] && packages+=(dpkg-dev file lintian appstream desktop-file-utils)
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
  # Configured every time: options given here (or added to this script later) reach an existing
  # build tree instead of being ignored; the generator is fixed once the cache exists.
  if [ -f "$build/CMakeCache.txt" ]; then
    cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
  else
    cmake -S "$here" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
  fi
  cmake --build "$build" --parallel "$(nproc)"
}

without_debug_info() {
  local kept=() flag
  for flag in "$@"; do
    case "$flag" in -g | -ffile-prefix-map=*) ;; *) kept+=("$flag") ;; esac
  done
  echo "${kept[*]}"
}

# Two Release builds under $package_dir, one per layout (cmake/packaging.cmake), packed by CPack
# into $package_dir/dist. Both compile the same whisper.cpp source from folders of the same depth,
# so ccache serves most of the second build from the first.
build_packages() {
  local package_dir="${GLASOPIS_PACKAGE_DIR:-$here/build-package}"
  local whisper="$build/third_party/whisper.cpp"
  if [ ! -f "$whisper/CMakeLists.txt" ]; then
    whisper="$package_dir/whisper.cpp"
    cmake -DDEST="$whisper" -P "$here/cmake/fetch_whisper.cmake"
  fi
  # Debian's hardening flags. No debug information: CPack strips the programs anyway.
  local cflags cxxflags ldflags
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  cflags="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
  cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
  ldflags="$(dpkg-buildflags --get LDFLAGS)"
  cflags="$(without_debug_info $cflags)"
  cxxflags="$(without_debug_info $cxxflags)"
  local generator=()
  command -v ninja >/dev/null && generator=(-G Ninja)
  rm -rf "$package_dir/dist"
  local layout packaged
  for layout in deb portable; do
    packaged=OFF
    [ "$layout" = portable ] && packaged=ON
    cmake -S "$here" -B "$package_dir/$layout" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
      -DGLASOPIS_PACKAGED="$packaged" -DGLASOPIS_BUILD_TESTS=OFF -DGLASOPIS_BUILD_BENCH=OFF \
      -DGLASOPIS_WHISPER_SOURCE_DIR="$whisper" \
      -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags"
    cmake --build "$package_dir/$layout" --parallel "$(nproc)"
    (cd "$package_dir/$layout" && cpack -B "$package_dir/dist")
  done
  rm -rf "$package_dir/dist/_CPack_Packages"
  ls -l "$package_dir/dist"
}

# The Windows build: cross-compiled with MinGW against the prefix scripts/windows-toolchain.sh
# filled, packed by CPack as build-windows/dist/glasopis-<version>-portable-windows-x86_64.zip.
# GLASOPIS_WINDOWS_TESTS=ON also builds the test programs in build-windows/tests for
# scripts/windows-test.sh, which runs them under Wine (CMAKE_CROSSCOMPILING_EMULATOR). Test programs
# that do not compile for Windows yet (POSIX-only helpers) are listed, not fatal: the zip and the
# ones that build still get tried.
windows_configure() {
  local dir="$1" tests="$2" whisper="$3" prefix="$4"
  local emulator=() packaged=ON
  # The test programs are a development build, as on Linux (the root is D:\Glasopis or
  # LOCAL_TRANSCRIBER_ROOT, FFmpeg comes from PATH); the zip is the packaged one.
  [ "$tests" = ON ] && emulator=(-DCMAKE_CROSSCOMPILING_EMULATOR="$here/scripts/wine-run.sh") && packaged=OFF
  cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64-x86_64.cmake" -DCMAKE_PREFIX_PATH="$prefix" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DGLASOPIS_WINDOWS_PREFIX="$prefix" -DGLASOPIS_PACKAGED="$packaged" -DGLASOPIS_BUILD_TESTS="$tests" \
    -DGLASOPIS_BUILD_BENCH=OFF -DGLASOPIS_WHISPER_SOURCE_DIR="$whisper" "${emulator[@]}"
}

build_windows() {
  local windows_dir="${GLASOPIS_WINDOWS_BUILD_DIR:-$here/build-windows}"
  local jobs="${GLASOPIS_WINDOWS_JOBS:-2}"
  local prefix
  prefix="$("$here/scripts/windows-toolchain.sh" --prefix)"
  if [ ! -f "$prefix/lib/cmake/Qt6/Qt6Config.cmake" ]; then
    echo "No Windows libraries in $prefix: run scripts/windows-toolchain.sh first (1.5-2 hours, once)." >&2
    exit 1
  fi
  export GLASOPIS_WINDOWS_PREFIX="$prefix"
  local whisper="$build/third_party/whisper.cpp"
  if [ ! -f "$whisper/CMakeLists.txt" ]; then
    whisper="$windows_dir/whisper.cpp"
    cmake -DDEST="$whisper" -P "$here/cmake/fetch_whisper.cmake"
  fi
  windows_configure "$windows_dir/program" OFF "$whisper" "$prefix"
  cmake --build "$windows_dir/program" --parallel "$jobs"
  rm -rf "$windows_dir/dist"
  (cd "$windows_dir/program" && cpack -G ZIP -B "$windows_dir/dist")
  rm -rf "$windows_dir/dist/_CPack_Packages"
  ls -l "$windows_dir/dist"
  if [ "${GLASOPIS_WINDOWS_TESTS:-OFF}" = ON ]; then
    windows_configure "$windows_dir/tests" ON "$whisper" "$prefix"
    cmake --build "$windows_dir/tests" --parallel "$jobs" -- -k 0 >"$windows_dir/tests-build.log" 2>&1 \
      || echo "Some test programs did not build for Windows; see $windows_dir/tests-build.log" >&2
  fi
}

case "$mode" in
  windows)
    build_windows
    ;;
  run)
    install_missing
    configure_and_build
    exec "$build/glasopis"
    ;;
  test)
    packages+=("${test_packages[@]}")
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
    # The player's tests play into a PulseAudio null sink in the same private runtime folder,
    # through Qt's FFmpeg backend; the sound server is stopped when the tests end. The recording
    # tests record what is played into it: Qt lists no monitor sources, so the sink's monitor is
    # offered again as an ordinary source, "glasopis_test_mic".
    export QT_MEDIA_BACKEND=ffmpeg
    dbus-run-session -- bash -c '
      printf "glasopis-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
      pulseaudio -D -n --exit-idle-time=-1 --load=module-null-sink --load=module-native-protocol-unix \
        --load="module-remap-source master=null.monitor source_name=glasopis_test_mic" \
        || echo "PulseAudio did not start: the player tests check only its disabled state." >&2
      status=0
      ctest --test-dir "$0" --output-on-failure --timeout 600 -j2 || status=$?
      pulseaudio --kill 2>/dev/null || true
      exit "$status"
    ' "$build"
    ;;
  package)
    install_missing
    build_packages
    ;;
  *)
    echo "usage: scripts/dev.sh run|test|package|windows" >&2
    exit 2
    ;;
esac
