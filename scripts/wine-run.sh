#!/usr/bin/env bash
# Runs a cross-built Windows program under Wine with the Windows libraries on its DLL search path:
# CMAKE_CROSSCOMPILING_EMULATOR of the Windows test build (scripts/dev.sh windows with
# GLASOPIS_WINDOWS_TESTS=ON), and by hand: scripts/wine-run.sh build-windows/program/glasopis-cli.exe --help
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
prefix="${GLASOPIS_WINDOWS_PREFIX:-$("$here/scripts/windows-toolchain.sh" --prefix)}"
gcc_runtime="$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libstdc++-6.dll)")"
# Wine takes Unix paths in WINEPATH too (through its Z: drive), separated by ';'. The tests find
# FFmpeg on PATH, as a development build does (the zip carries it beside the program instead):
# the tests' own build (it can also make media) first, else the shipped one.
# Each written as a whole Windows path on Wine's Z: drive: a bare "/root/..." would be taken
# relative to the current drive, and lost once a test changes to a folder on C:.
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
export WINEPATH="$(windows_path "$prefix/bin");$(windows_path "$prefix/ffmpeg-tests/bin");$(windows_path "$prefix/ffmpeg/bin");$(windows_path "$gcc_runtime");$(windows_path /usr/x86_64-w64-mingw32/lib)${WINEPATH:+;$WINEPATH}"
export QT_PLUGIN_PATH="$prefix/plugins"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
# Debian's wine64 package keeps the loader out of PATH unless the "wine" package is installed too.
wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
exec "$wine" "$@"
