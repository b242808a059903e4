#!/bin/sh
# Puts the web-platform-tests URL cases (urltestdata.json) into the folder given
# as $1, taken from Debian's librust-url-dev package, which carries a copy for
# its own tests. The file is test input only: it stays in the build folder.
#
# The build must not stop here when there is no package to be had, so on any
# failure this writes the reason to fetch-error.txt in that folder and exits 0;
# the URL test then fails loudly with that reason. A later build tries again,
# since the data file is still missing.
set -u

out="$1"
work="$out/download"
mkdir -p "$out"
rm -f "$out/fetch-error.txt"
rm -rf "$work"
mkdir -p "$work"

fail() {
  printf '%s\n' "$1" > "$out/fetch-error.txt"
  printf 'fetch-url-test-data: %s\n' "$1" >&2
  exit 0
}

if ! (cd "$work" && apt-get download librust-url-dev) > "$work/apt.log" 2>&1; then
  fail "apt-get download librust-url-dev failed (apt-get update must have run): $(tail -n 3 "$work/apt.log" | tr '\n' ' ')"
fi
deb=$(find "$work" -maxdepth 1 -name 'librust-url-dev_*.deb' | head -n 1)
[ -n "$deb" ] || fail "apt-get download librust-url-dev left no package in $work"
dpkg-deb -x "$deb" "$work/tree" 2> "$work/dpkg.log" || fail "dpkg-deb -x $deb failed: $(cat "$work/dpkg.log")"
found=$(find "$work/tree" -type f -name urltestdata.json | head -n 1)
[ -n "$found" ] || fail "no urltestdata.json inside $(basename "$deb")"

cp "$found" "$out/urltestdata.json.part" && mv "$out/urltestdata.json.part" "$out/urltestdata.json" ||
  fail "could not copy $found to $out"
printf '%s\n' "$(basename "$deb")" > "$out/source.txt"
rm -rf "$work"
