#!/bin/sh
# Writes a linker response file that names exactly the shared libraries that
# the program $1 names (its NEEDED entries), so that a program linked with it
# loads the same libraries.
# Usage: needed_libraries.sh <program> <response file>
set -eu
{
  echo "-Wl,--no-as-needed"
  readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/-l:\1/p'
} >"$2.new"
mv "$2.new" "$2"
