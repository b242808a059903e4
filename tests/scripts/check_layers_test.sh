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

put scripts/layers.txt \
  '# head' \
  'src/core -> src/net native/include  # ground floor' \
  'src/net -> <gtk/ <glib  # no GUI' \
  '"XDG_ only in src/platform/linux  # one helper' \
  '[exceptions]' \
  'src/core/old.cpp -> src/net' \
  'src/core/gone.cpp -> src/net'
put src/net/client.h '#pragma once'
put native/include/melvra/signing.h '#pragma once'
put src/core/log.h '#pragma once'
put src/core/upward.h \
  '#pragma once' \
  '#include "core/log.h"' \
  '  #  include "net/client.h"  // a header-only edge counts'
put src/core/local.cpp '#include "../net/client.h"' '#include "melvra/signing.h"' '#include "generated.pb.h"'
put src/core/old.cpp '#include "net/client.h"'
put src/net/client.cpp \
  '#include <glib.h>' \
  '#include <gtkmm.h>' \
  '// reads $XDG_RUNTIME_DIR: "XDG_ in a comment' \
  'auto dir = getenv("XDG_RUNTIME_DIR");'
put src/platform/linux/xdg.cpp 'auto dir = getenv("XDG_DATA_HOME");'

status=0
out=$(sh "$check" "$tree" 2>"$tree/stderr") || status=$?
expect "offences" 'src/core/local.cpp:1: includes "../net/client.h" (rule src/core -> src/net: ground floor)
src/core/local.cpp:2: includes "melvra/signing.h" (rule src/core -> native/include: ground floor)
src/core/upward.h:3: includes "net/client.h" (rule src/core -> src/net: ground floor)
src/net/client.cpp:1: includes <glib.h> (rule src/net -> <glib: no GUI)
src/net/client.cpp:4: uses "XDG_ (rule "XDG_ only in src/platform/linux: one helper)' "$out"
expect "status with offences" 1 "$status"
expect "stale exception and summary" 'scripts/layers.txt:7: stale exception, nothing matches it any more: src/core/gone.cpp -> src/net
check-layers: 5 forbidden edge(s); see scripts/layers.txt' "$(cat "$tree/stderr")"

rm "$tree/src/core/upward.h" "$tree/src/core/local.cpp" "$tree/src/net/client.cpp"
status=0
out=$(sh "$check" "$tree" 2>/dev/null) || status=$?
expect "clean tree" "" "$out"
expect "status when clean" 0 "$status"

put scripts/layers.txt 'src/core -> src/net'
status=0
sh "$check" "$tree" >/dev/null 2>&1 || status=$?
expect "a rule without its reason" 2 "$status"

[ "$failures" -eq 0 ]
