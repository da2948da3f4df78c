#!/usr/bin/env bash
# Builds the Debian package and the portable folder (scripts/dev.sh package) and checks them the
# way a user meets them: lintian, the desktop entry and AppStream validators, then the package
# installed into this machine with apt-get, both programs started from it, and removed again.
# Needs root or sudo. The package never stays installed, also when a check fails.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
package_dir="${GLASOPIS_PACKAGE_DIR:-$here/build-package}"

"$here/scripts/dev.sh" package

sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
# Other programs may be installing packages at the same time.
apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -y -q)

step() { printf '\n== %s\n' "$*"; }
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

debs=("$package_dir"/dist/glasopis_*.deb)
archives=("$package_dir"/dist/glasopis-*-portable-*.tar.gz)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb in $package_dir/dist"
[ ${#archives[@]} -eq 1 ] && [ -f "${archives[0]}" ] || fail "expected one portable .tar.gz in $package_dir/dist"
deb="${debs[0]}"
archive="${archives[0]}"
version="$(dpkg-deb -f "$deb" Version)"

work="$(mktemp -d)"
installed=0
window_pid=""
cleanup() {
  [ -n "$window_pid" ] && kill "$window_pid" 2>/dev/null || true
  if [ "$installed" = 1 ]; then
    "${apt[@]}" purge glasopis >/dev/null || echo "could not remove the package glasopis" >&2
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# A short recording, and a data root with nothing in it yet.
ffmpeg -loglevel error -f lavfi -i "sine=frequency=440:duration=1" -ac 1 -ar 16000 "$work/tone.mp3"

# Starts the window offscreen on `root` and checks it is still there after two seconds; then a
# second start hands it a file and ends, which only a window that is up and listening makes true.
check_window() {
  local program="$1" root="$2"
  LOCAL_TRANSCRIBER_ROOT="$root" QT_QPA_PLATFORM=offscreen "$program" &
  window_pid=$!
  sleep 2
  kill -0 "$window_pid" 2>/dev/null || fail "$program ended within two seconds"
  LOCAL_TRANSCRIBER_ROOT="$root" QT_QPA_PLATFORM=offscreen timeout 60 "$program" "$work/tone.mp3" \
    || fail "a second start of $program did not hand its file to the window"
  kill "$window_pid"
  wait "$window_pid" 2>/dev/null || true
  window_pid=""
}

step "lintian $(basename "$deb")"
lintian --fail-on error --display-info "$deb" || fail "lintian found errors"

step "desktop entry and AppStream data"
dpkg-deb -x "$deb" "$work/deb"
desktop-file-validate "$work/deb/usr/share/applications/glasopis.desktop" || fail "desktop entry"
appstreamcli validate --no-net "$work/deb/usr/share/metainfo/app.glasopis.Glasopis.metainfo.xml" || fail "AppStream data"

step "install"
dpkg-query -W -f='${Status}' glasopis 2>/dev/null | grep -q "install ok installed" \
  && fail "a package glasopis is installed already; remove it first"
before="$(find /usr -iname '*glasopis*' | sort)"
installed=1
"${apt[@]}" install "$deb"
for f in /usr/bin/glasopis /usr/bin/glasopis-cli /usr/share/glasopis/diarize_worker.py \
  /usr/share/applications/glasopis.desktop /usr/share/icons/hicolor/scalable/apps/glasopis.svg \
  /usr/share/icons/hicolor/256x256/apps/glasopis.png /usr/share/metainfo/app.glasopis.Glasopis.metainfo.xml \
  /usr/share/man/man1/glasopis-cli.1.gz /usr/share/man/man1/glasopis.1.gz; do
  [ -f "$f" ] || fail "$f is not installed"
done

step "glasopis-cli from the package"
glasopis-cli --version | tee "$work/version"
grep -q "^glasopis-cli (Гласопис) $version" "$work/version" || fail "glasopis-cli --version does not say $version"
root="$work/root"
LOCAL_TRANSCRIBER_ROOT="$root" glasopis-cli list >"$work/list" || fail "glasopis-cli list"
[ -s "$work/list" ] && fail "glasopis-cli list on an empty root printed jobs"
[ -f "$root/data/local-transcriber.sqlite" ] || fail "glasopis-cli list made no database in $root"

step "the speaker worker installed in /usr/share/glasopis"
# A finished job, a .venv whose Python is the system's, and the tests' stand-in for pyannote.audio:
# the root folder has no worker script, so the one from the package has to run.
python3 - "$root/data/local-transcriber.sqlite" "$work/tone.mp3" <<'PY'
import sqlite3, sys, time
db = sqlite3.connect(sys.argv[1])
now = time.time()
db.execute(
    "INSERT INTO local_jobs (id, source_path, original_filename, provider, status, created_at, updated_at,"
    " audio_path, transcript, words_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
    ("packagecheck", sys.argv[2], "tone.mp3", "local_whisper", "done", now, now, sys.argv[2], "Да нет",
     '[{"word": "Да", "start": 0.1, "end": 0.3}, {"word": "нет", "start": 1.5, "end": 1.7}]'))
db.commit()
PY
mkdir -p "$root/.venv/bin"
ln -s "$(command -v python3)" "$root/.venv/bin/python"
HF_TOKEN=hf_package_check PYTHONPATH="$here/tests/support/diarization_standin" PYTHONDONTWRITEBYTECODE=1 \
  LOCAL_TRANSCRIBER_ROOT="$root" glasopis-cli speakers packagecheck | tee "$work/speakers" \
  || fail "glasopis-cli speakers did not run the installed worker"
[ -s "$work/speakers" ] || fail "no speakers"

step "glasopis from the package"
glasopis --version
check_window /usr/bin/glasopis "$root"

step "remove"
"${apt[@]}" purge glasopis
installed=0
after="$(find /usr -iname '*glasopis*' | sort)"
[ "$after" = "$before" ] || fail "left under /usr: $(comm -13 <(echo "$before") <(echo "$after") | tr '\n' ' ')"
dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's|^\./|/|' | while read -r path; do
  [ -d "$path" ] || [ ! -e "$path" ] || fail "left after removal: $path"
done

step "portable folder $(basename "$archive")"
mkdir "$work/portable"
tar -xzf "$archive" -C "$work/portable"
folder="$(find "$work/portable" -mindepth 1 -maxdepth 1 -type d)"
[ "$(basename "$folder")" = "$(basename "$archive" .tar.gz)" ] || fail "the archive does not hold one folder"
for f in glasopis glasopis-cli diarize_worker.py translations/qtbase_ru.qm COPYRIGHT.txt; do
  [ -f "$folder/$f" ] || fail "the portable folder has no $f"
done
"$folder/glasopis-cli" --version
# The data root is the program's own folder, whatever the environment says.
LOCAL_TRANSCRIBER_ROOT="$work/elsewhere" "$folder/glasopis-cli" list >/dev/null || fail "portable glasopis-cli list"
[ -f "$folder/data/local-transcriber.sqlite" ] || fail "the portable glasopis-cli keeps no data beside itself"
[ -e "$work/elsewhere" ] && fail "the portable glasopis-cli used LOCAL_TRANSCRIBER_ROOT"
check_window "$folder/glasopis" "$work/elsewhere"

step "all package checks passed"
