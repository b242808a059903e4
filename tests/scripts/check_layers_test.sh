#!/bin/sh
# The layer check on a small tree of its own: what it reports, what it lets
# through, and its exit status. Usage: check_layers_test.sh <check-layers>
set -eu
check=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
failures=0

put() {  # put <path> <line>...
  file=$tree/$1
  shift
  mkdir -p "$(dirname "$file")"
  printf '%s\n' "$@" >"$file"
}
expect() {  # expect <what> <expected> <actual>
  if [ "$2" != "$3" ]; then
    printf 'FAIL: %s\n--- expected\n%s\n--- got\n%s\n' "$1" "$2" "$3"
    failures=$((failures + 1))
  fi
}
run() {  # run: sets out, err and status
  status=0
  out=$(sh "$check" "$tree" 2>"$tree/.stderr") || status=$?
  err=$(cat "$tree/.stderr")
}

put scripts/layers.txt \
  '# head' \
  'GUI = <gtk/ <glib  # no GUI outside the Linux files' \
  'src/core:  # ground floor' \
  'src/net: src/core  # on core' \
  'src/platform: src/core  # the contracts' \
  'src/platform/linux: src/core src/platform GUI  # the Linux files' \
  'native: src/core src/platform  # the signing library' \
  'tests: *  # anything' \
  '"XDG_ only in src/platform/linux  # one helper' \
  '[exceptions]' \
  'src/core/old.cpp -> src/net' \
  'src/core/gone.cpp -> src/net'
table='| folder | what it holds | may include |
|---|---|---|
| `src/core` | the ground floor | nothing of ours |
| `src/net` | the client | `src/core` |
| `src/platform` | the contracts | `src/core` |
| `src/platform/linux` | the Linux files | `src/core`, `src/platform` (the contracts), GUI and the system |
| `native` | the signing library | `src/core`, `src/platform` contracts |
| `tests` | tests | anything |'
put README.md '# The tree' '' "$table" '' 'After the table.'
put src/net/client.h '#pragma once'
put native/include/melvra/signing.h '#pragma once'
put src/core/log.h '#pragma once'
put src/platform/folders.h '#pragma once'
put src/platform/linux/xdg.h '#pragma once'
put src/core/upward.h \
  '#pragma once' \
  '#include "core/log.h"' \
  '  #  include "net/client.h"  // a header-only edge counts'
put src/core/local.cpp '#include "../net/client.h"' '#include "melvra/signing.h"' '#include "generated.pb.h"'
# An include in angle brackets is resolved against the tree too.
put src/core/angle.h '#include <vector>' '#include <core/log.h>' '#include <net/client.h>'
put src/core/old.cpp '#include "net/client.h"'
put src/net/client.cpp \
  '#include <glib.h>' \
  '#include <gtkmm.h>' \
  '// reads $XDG_RUNTIME_DIR: "XDG_ in a comment' \
  'auto dir = getenv("XDG_RUNTIME_DIR");'
put src/platform/linux/xdg.cpp '#include <glib.h>' '#include "platform/folders.h"' 'auto dir = getenv("XDG_DATA_HOME");'
# A folder names the files that no longer layer claims: the contracts, not
# the Linux files.
put native/src/keys.cpp '#include "platform/folders.h"' '#include "platform/linux/xdg.h"' '#include "melvra/signing.h"'
# A new folder belongs to no layer until the list gives it one.
put src/newthing/thing.cpp '#include "core/log.h"'
put tests/net/client_test.cpp '#include <gtk/gtk.h>' '#include "src/platform/linux/xdg.h"' 'setenv("XDG_DATA_HOME", "", 1);'

run
expect "offences" 'native/src/keys.cpp:2: includes "platform/linux/xdg.h": native may not include src/platform/linux (native: the signing library)
src/core/angle.h:3: includes <net/client.h>: src/core may not include src/net (src/core: ground floor)
src/core/local.cpp:1: includes "../net/client.h": src/core may not include src/net (src/core: ground floor)
src/core/local.cpp:2: includes "melvra/signing.h": src/core may not include native (src/core: ground floor)
src/core/upward.h:3: includes "net/client.h": src/core may not include src/net (src/core: ground floor)
src/net/client.cpp:1: includes <glib.h>: src/net may not include GUI (src/net: on core)
src/net/client.cpp:4: uses "XDG_ (rule "XDG_ only in src/platform/linux: one helper)
src/newthing: no layer of scripts/layers.txt holds its files' "$out"
expect "status with offences" 1 "$status"
expect "stale exception and summary" 'scripts/layers.txt:12: stale exception, nothing matches it any more: src/core/gone.cpp -> src/net
check-layers: 8 offence(s); see scripts/layers.txt' "$err"

rm -r "$tree/src/core/upward.h" "$tree/src/core/local.cpp" "$tree/src/core/angle.h" "$tree/src/net/client.cpp" \
  "$tree/native/src/keys.cpp" "$tree/src/newthing"
run
expect "clean tree" "" "$out"
expect "status when clean" 0 "$status"

# The README's table and the list must say the same, row for row.
put README.md "$(printf '%s\n' "$table" | sed -e 's/| the client | `src\/core` |/| the client | `src\/core`, GUI |/' \
  -e '/`native`/d')" '| `src/gone` | a row of no layer | |'
run
expect "table and list differ" 'README.md:4: the row of src/net says it may include "GUI src/core"; scripts/layers.txt:4 says "src/core"
scripts/layers.txt:7: the layer native has no row in README.md'"'"'s source-tree table
README.md:8: the row of src/gone is no layer of scripts/layers.txt' "$out"
expect "status when they differ" 1 "$status"
put README.md '# The tree' 'No table.'
run
expect "no table" 'README.md: no source-tree table ("| folder | what it holds | may include |")' "$out"

put scripts/layers.txt 'src/core:'
run
expect "a layer without its reason" 2 "$status"
put scripts/layers.txt 'src/core: src/nowhere  # ground floor'
run
expect "a name of nothing" 'scripts/layers.txt:1: src/nowhere is no path of the tree and no header group' "$err"
expect "status of a name of nothing" 2 "$status"

[ "$failures" -eq 0 ]
