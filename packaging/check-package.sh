#!/bin/sh
# Checks the Debian package that cpack made in a build of the `package`
# preset, as a distribution and a user would meet it:
#
#   check-package.sh <build folder> <identifier> <version>
#
# - its control fields, no maintainer scripts, and no error from lintian;
# - its files, exactly: the program, its modules, the desktop entry, the MIME
#   package, the icons, the AppStream metadata and the documents (no test
#   module, driver or benchmark);
# - the desktop entry (desktop-file-validate), the metadata (appstreamcli) and
#   the file types, which the system's MIME database must know by their names;
# - unpacked into a temporary root: the headless driver, installed there from
#   the same build, answers get_app_version with the package's modules found,
#   and the program itself opens its window, whose class is the entry's
#   StartupWMClass, registers itself for the user, and ends on SIGTERM.
#
# The program needs a display and a session bus: run it under
# `xvfb-run -a dbus-run-session`. Prints what it checks; exits 1 on the first
# failure.
set -eu

build=$1
identifier=$2
version=$3
deb=$build/melvra_${version}_$(dpkg --print-architecture).deb

fail() { echo "FAIL: $*" >&2; exit 1; }
[ -f "$deb" ] || fail "no package $deb: run cpack in $build first"
work=$(mktemp -d)
program_pid=
cleanup() {
  if [ -n "$program_pid" ]; then
    kill "$program_pid" 2>/dev/null || true
    wait "$program_pid" 2>/dev/null || true
  fi
  rm -rf "$work" 2>/dev/null || true
}
trap cleanup EXIT

echo "== control fields"
[ "$(dpkg-deb -f "$deb" Package)" = melvra ] || fail "the package is not named melvra"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "the version is not $version"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
case $depends in *libwebkit2gtk-4.1-0*) ;; *) fail "the dependencies miss the web engine" ;; esac
dpkg-deb -e "$deb" "$work/control"
for file in "$work"/control/*; do
  case ${file##*/} in control | md5sums) ;; *) fail "a maintainer script or other control file: ${file##*/}" ;; esac
done

echo "== lintian"
root_option=
[ "$(id -u)" -eq 0 ] && root_option=--allow-root
# shellcheck disable=SC2086
lintian $root_option --fail-on error --tag-display-limit 0 "$deb" || fail "lintian reports an error"

echo "== files"
dpkg-deb -x "$deb" "$work/root"
actual=$(cd "$work/root" && find . -type f -o -type l | LC_ALL=C sort)
expected=$(
  {
    echo ./usr/bin/melvra
    echo ./usr/lib/melvra/melvra-pulse.so
    echo ./usr/lib/melvra/melvra-realtime.so
    echo "./usr/share/applications/$identifier.desktop"
    echo ./usr/share/doc/melvra/changelog.gz
    echo ./usr/share/doc/melvra/copyright
    for size in 16 24 32 48 64 128 256 512; do echo "./usr/share/icons/hicolor/${size}x$size/apps/$identifier.png"; done
    echo "./usr/share/icons/hicolor/scalable/apps/$identifier.svg"
    echo "./usr/share/metainfo/$identifier.metainfo.xml"
    echo "./usr/share/mime/packages/$identifier.xml"
  } | LC_ALL=C sort
)
[ "$actual" = "$expected" ] || fail "the files differ from the expected ones:
$(printf '%s\n' "$expected" >"$work/expected"; printf '%s\n' "$actual" | diff "$work/expected" - || true)"
for size in 16 24 32 48 64 128 256 512; do
  file "$work/root/usr/share/icons/hicolor/${size}x$size/apps/$identifier.png" | grep -q "PNG image data, $size x $size," ||
    fail "the ${size}px icon is not $size x $size"
done

echo "== desktop entry, metadata and file types"
share=$work/root/usr/share
entry=$share/applications/$identifier.desktop
desktop-file-validate "$entry" || fail "desktop-file-validate"
appstreamcli validate --no-net "$share/metainfo/$identifier.metainfo.xml" || fail "appstreamcli validate"
grep -q -x "Exec=/usr/bin/melvra %u" "$entry" || fail "the entry does not run /usr/bin/melvra"
for type in x-scheme-handler/melvra application/x-melvrapreset application/x-melvraplaylist; do
  grep -q "^MimeType=.*$type;" "$entry" || fail "the entry does not open $type"
done
cp -r "$share/mime" "$work/mime"
update-mime-database "$work/mime" 2>/dev/null
type_of() {
  printf '{}\n' >"$work/$1"
  XDG_DATA_DIRS="$work" gio info -a standard::content-type "$work/$1" | sed -n 's/^ *standard::content-type: //p'
}
[ "$(type_of mix.melvrapreset)" = application/x-melvrapreset ] || fail "mix.melvrapreset is $(type_of mix.melvrapreset)"
[ "$(type_of mix.melvraplaylist)" = application/x-melvraplaylist ] || fail "mix.melvraplaylist is $(type_of mix.melvraplaylist)"
# The program takes the names in lower case only, and so does the database.
case $(type_of mix.MELVRAPRESET) in application/x-melvra*) fail "mix.MELVRAPRESET is taken for a preset" ;; esac

echo "== the headless driver in the unpacked root"
cmake --install "$build" --component driver --prefix "$work/root/usr" >/dev/null
home=$work/home
mkdir -p "$home/run"
chmod 700 "$home/run"
# Runs a command in the temporary home, replacing the calling (sub)shell: call
# it in a pipeline or in the background only.
run_here() {
  exec env HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
    XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run" XDG_DATA_DIRS="$share:/usr/share" \
    MELVRA_OFFLINE=1 PULSE_SERVER="unix:$work/no-sound-server" http_proxy= https_proxy= all_proxy= "$@"
}
answers=$(printf '%s\n' '{"id":1,"cmd":"get_app_version"}' '{"id":2,"cmd":"realtime_send","raw":"CAE="}' \
  '{"id":3,"cmd":"shazam","args":{"durationSecs":1}}' | run_here timeout 60 "$work/root/usr/bin/melvra-drive") ||
  fail "the driver did not end well: $answers"
echo "$answers"
answer() { echo "$answers" | grep "\"id\":$1[,}]"; }
answer 1 | grep -q -F "\"ok\":\"$version\"" || fail "get_app_version"
# Each module answers with its own error: the session decodes the message,
# the capture finds no sound server.
answer 2 | grep -q '"err":"failed to decode' || fail "the realtime module is missing"
answer 3 | grep -q '"err":"Capture: pa_context_connect: ' || fail "the sound server's module is missing"

echo "== the program in the unpacked root"
[ -n "${DISPLAY:-}" ] || fail "no display: run under xvfb-run -a dbus-run-session"
run_here "$work/root/usr/bin/melvra" >"$work/program.log" 2>&1 &
program_pid=$!
class=
waited=0
while [ -z "$class" ]; do
  kill -0 "$program_pid" 2>/dev/null || fail "the program ended early: $(cat "$work/program.log")"
  [ "$waited" -lt 600 ] || fail "no window of the program after 60 s"
  # A window line: 0x... "title": ("instance" "class")  geometry
  class=$(xwininfo -root -tree | sed -n 's/^ *0x[0-9a-f]* "Melvra": ("\([^"]*\)" "\([^"]*\)").*/\1 \2/p' | head -n 1)
  [ -n "$class" ] || { sleep 0.1; waited=$((waited + 1)); }
done
wm_class=$(sed -n 's/^StartupWMClass=//p' "$entry")
[ "$class" = "$wm_class $wm_class" ] || fail "the window's class is \"$class\", the entry's StartupWMClass $wm_class"
handler=$home/.local/share/applications/melvra-melvra-handler.desktop
grep -q -F "Exec=\"$work/root/usr/bin/melvra\" %u" "$handler" ||
  fail "the user's handler entry does not run the unpacked program: $(cat "$handler" 2>&1)"
kill -TERM "$program_pid"
status=0
wait "$program_pid" || status=$?
program_pid=
[ "$status" -eq 0 ] || fail "the program ended with $status on SIGTERM: $(cat "$work/program.log")"
echo "package checked: $deb"
