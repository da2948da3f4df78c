#!/usr/bin/env bash
# Tries the Windows build under Wine on Debian, the way scripts/package-test.sh tries the Linux
# packages. Not part of .ci/run: the Windows libraries (scripts/windows-toolchain.sh) take 1.5-2
# hours to build once. Run it after changing anything with a Windows branch. Needs root or sudo
# (installs wine64 and Xvfb when missing).
#
#   1. cross-builds the programs and the portable zip, and the test programs in build-windows/tests
#      (GLASOPIS_WINDOWS_TESTS=ON scripts/dev.sh windows)
#   2. runs the test programs that need no window under Wine (CMAKE_CROSSCOMPILING_EMULATOR)
#   3. a job end to end with glasopis-cli.exe from the unpacked zip: FFmpeg from the zip, Deepgram
#      and a chat service stood in for on 127.0.0.1, exports to .docx, .srt and .md, a search
#   4. checks that the text files the program wrote have CR LF line endings
#   5. starts glasopis.exe under Wine in Xvfb and takes a screenshot (build-windows/screenshot.png)
#
# Wine differs from Windows in places (no sound output for the player, its own cmd.exe); the
# summary at the end names every test program that failed so that each can be looked at.
#
#   scripts/windows-test.sh             build, then steps 2-5
#   scripts/windows-test.sh --no-build  steps 2-5 on what build-windows already holds (for a
#                                       machine where builds and test runs take turns)
set -euo pipefail
build_first=1
[ "${1:-}" = --no-build ] && build_first=0

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
windows_dir="${GLASOPIS_WINDOWS_BUILD_DIR:-$here/build-windows}"
tests_dir="$windows_dir/tests"

step() { printf '\n== %s\n' "$*"; }
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
missing=()
for p in wine64 xvfb xauth unzip python3; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -q \
    --no-install-recommends "${missing[@]}"
fi

work="$(mktemp -d)"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  WINEPREFIX="$work/wine" wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

if [ "$build_first" = 1 ]; then
  step "build (scripts/dev.sh windows with the test programs)"
  GLASOPIS_WINDOWS_TESTS=ON "$here/scripts/dev.sh" windows
fi
zips=("$windows_dir"/dist/glasopis-*-portable-windows-x86_64.zip)
[ ${#zips[@]} -eq 1 ] && [ -f "${zips[0]}" ] || fail "expected one portable zip in $windows_dir/dist"
zip="${zips[0]}"

# A Wine prefix of its own, reporting Windows 10 as the program's users have it.
export WINEPREFIX="$work/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine="$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)"
"$wine" wineboot -i >/dev/null 2>&1
"$wine" winecfg -v win10 >/dev/null 2>&1

step "test programs under Wine"
# The window's tests need a display and are left to Windows itself; the rest run here. Which
# ones they are is read from tests/CMakeLists.txt (its _widget_tests), so the two cannot differ.
widget_tests=" $(sed -n '/^set(_widget_tests/,/)/p' "$here/tests/CMakeLists.txt" | tr -d '()' | tr -s ' \n' ' ' |
  sed 's/^set_widget_tests //') "
[[ "$widget_tests" == *" test_cleanup_page "* ]] || fail "no list of the window's tests in tests/CMakeLists.txt"
passed=() failed=() unbuilt=()
tests_ran=0 tests_passed=0 tests_skipped=0 tests_failed=0
# The figure after a gtest summary tag ("[  PASSED  ] 12 tests."), 0 when the tag is missing.
gtest_count() { grep -E "^\[ *$1 *\] [0-9]+ tests?" "$2" | grep -Eo '[0-9]+' | head -1 || true; }
for source in "$here"/tests/test_*.cpp "$here"/tests/windows/test_*.cpp; do
  name="$(basename "$source" .cpp)"
  case "$widget_tests" in *" $name "*) continue ;; esac
  [ "$name" = test_disk_faults ] && continue  # LD_PRELOAD only, not built for Windows
  # The live draft needs Qt WebSockets, which the Windows Qt of scripts/windows-toolchain.sh lacks.
  [ "$name" = test_deepgram_live ] && [ ! -f "$tests_dir/tests/$name.exe" ] && continue
  exe="$tests_dir/tests/$name.exe"
  if [ ! -f "$exe" ]; then
    unbuilt+=("$name")
    echo "NOT BUILT $name"
    continue
  fi
  status=0
  timeout 900 "$here/scripts/wine-run.sh" "$exe" --gtest_brief=1 >"$work/$name.log" 2>&1 || status=$?
  ran="$(grep -E '^\[==========\] [0-9]+ tests? from' "$work/$name.log" | grep -Eo '[0-9]+' | head -1 || true)"
  ok="$(gtest_count PASSED "$work/$name.log")" skipped="$(gtest_count SKIPPED "$work/$name.log")"
  tests_ran=$((tests_ran + ${ran:-0})) tests_passed=$((tests_passed + ${ok:-0}))
  tests_skipped=$((tests_skipped + ${skipped:-0}))
  tests_failed=$((tests_failed + ${ran:-0} - ${ok:-0} - ${skipped:-0}))
  # A program that crashed may still end with status 0 under Wine: without gtest's closing
  # summary it did not run to its end.
  [ -n "$ran" ] || status=crashed
  if [ "$status" = 0 ]; then
    passed+=("$name")
    echo "passed  $name (${ran:-?} tests: ${ok:-0} passed, ${skipped:-0} skipped)"
    tr -d '\r' <"$work/$name.log" | grep -A1 -E ': Skipped$' | grep -vE ': Skipped$|^--$' | sort | uniq -c |
      sed 's/^/        skipped: /' || true
  else
    failed+=("$name")
    echo "FAILED  $name"
    grep -E '^\[  FAILED  \]|Failure|error' "$work/$name.log" | head -20 | sed 's/^/        /'
    cp "$work/$name.log" "$windows_dir/$name.wine.log"
  fi
done

step "end to end with glasopis-cli.exe from $(basename "$zip")"
unzip -q "$zip" -d "$work/zip"
folder="$(find "$work/zip" -mindepth 1 -maxdepth 1 -type d)"
[ "$(basename "$folder")" = "$(basename "$zip" .zip)" ] || fail "the zip does not hold one folder"
for f in glasopis.exe glasopis-cli.exe ffmpeg.exe qt.conf translations/qtbase_ru.qm plugins/platforms/qwindows.dll \
  COPYRIGHT.txt licenses; do
  [ -e "$folder/$f" ] || fail "the portable folder has no $f"
done
# The window program is a window program: no console for it. (The headers are read whole first:
# grep -q stopping early would fail the pipe under pipefail.)
subsystem() { x86_64-w64-mingw32-objdump -p "$1" | grep -E '^Subsystem' || true; }
[[ "$(subsystem "$folder/glasopis.exe")" == *"(Windows GUI)"* ]] || fail "glasopis.exe is not a Windows GUI program"
[[ "$(subsystem "$folder/glasopis-cli.exe")" == *"(Windows CUI)"* ]] || fail "glasopis-cli.exe is not a console program"
# Only the folder itself: no Wine paths to the toolchain's DLLs.
cli() { (cd "$folder" && WINEPATH= "$wine" "$folder/glasopis-cli.exe" "$@"); }

python3 "$here/scripts/windows-standins.py" "$here/tests/support/deepgram_fixture.h" "$work/standins.log" \
  >"$work/port" &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
port="$(cat "$work/port")"
export DEEPGRAM_API_URL="http://127.0.0.1:$port" DEEPGRAM_API_KEY=dg-standin
export OPENAI_BASE_URL="http://127.0.0.1:$port/v1" OPENAI_API_KEY=sk-standin TEXT_AI_PROVIDER=openai
export LOCAL_TRANSCRIBER_ROOT='C:\elsewhere'

ffmpeg -loglevel error -f lavfi -i "sine=frequency=440:duration=3" -ac 2 -ar 44100 "$work/Лекция 1.wav"
cli --version | tee "$work/version"
cli add --provider deepgram "$work/Лекция 1.wav" | tee "$work/add.txt" || fail "glasopis-cli add"
[ -f "$folder/data/local-transcriber.sqlite" ] || fail "the portable glasopis-cli keeps no database beside itself"
id="$(cli list --json | python3 -c 'import json,sys; print(json.load(sys.stdin)[0]["id"])')"
cli show "$id" --field status | tr -d '\r' | grep -qx done || fail "the job did not end as done"
cli ai "$id" --provider openai | tee "$work/ai.txt" || fail "glasopis-cli ai"
out="$work/out"
mkdir -p "$out"
cli export "$id" --tab transcript --out 'Z:'"${out//\//\\}"'\transcript.docx' --filter 'Word (*.docx)' || fail "export .docx"
cli export "$id" --tab subtitles --out 'Z:'"${out//\//\\}"'\subtitles.srt' --filter 'SubRip (*.srt)' || fail "export .srt"
cli export "$id" --tab summary --out 'Z:'"${out//\//\\}"'\summary.md' || fail "export .md"
unzip -p "$out/transcript.docx" word/document.xml | grep -q 'коллеги' || fail "the .docx has not the transcript"
cli search 'коллега' | tee "$work/search.txt"
grep -q "$id" "$work/search.txt" || fail "search found no match in the job"

step "CR LF in the text files the program wrote"
crlf_problems=0
check_crlf() {
  local file="$1" bare
  bare="$(python3 -c 'import sys; d=open(sys.argv[1],"rb").read(); print(d.replace(b"\r\n", b"").count(b"\n"))' "$file")"
  if [ "$bare" != 0 ]; then
    echo "  $file: $bare line(s) end in LF only"
    crlf_problems=$((crlf_problems + 1))
  else
    echo "  $file: CR LF"
  fi
}
check_crlf "$out/subtitles.srt"
check_crlf "$out/summary.md"
while IFS= read -r -d '' f; do check_crlf "$f"; done < <(find "$folder/data" -type f \( -name '*.md' -o -name '*.txt' -o -name '*.srt' \) -print0)

step "glasopis.exe in Xvfb"
Xvfb :57 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
sleep 2
(cd "$folder" && DISPLAY=:57 WINEPATH= "$wine" "$folder/glasopis.exe" >"$work/window.log" 2>&1) &
pids+=($!)
sleep "${GLASOPIS_WINDOW_WAIT:-25}"
ffmpeg -loglevel error -y -f x11grab -video_size 1280x800 -i :57 -frames:v 1 "$windows_dir/screenshot.png" \
  || fail "no screenshot"
echo "screenshot: $windows_dir/screenshot.png"

step "summary"
echo "zip: $zip ($(du -h "$zip" | cut -f1))"
echo "test programs under Wine: ${#passed[@]} passed, ${#failed[@]} failed${failed:+: ${failed[*]}}"
echo "tests under Wine: $tests_ran ran, $tests_passed passed, $tests_skipped skipped, $tests_failed failed"
echo "test programs that do not build for Windows: ${#unbuilt[@]}${unbuilt:+: ${unbuilt[*]}} (see $windows_dir/tests-build.log)"
echo "text files without CR LF: $crlf_problems"
[ ${#failed[@]} -eq 0 ] && [ ${#unbuilt[@]} -eq 0 ] && [ "$crlf_problems" -eq 0 ] || exit 1
