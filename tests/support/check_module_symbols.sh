#!/bin/sh
# Checks that each module binds in each program: the dynamic loader resolves
# every symbol the module needs against the program and the libraries they
# load, as it will when the program loads the module at its first use. The
# programs are traced, not run.
# Usage: check_module_symbols.sh <program>... -- <module>...
set -u
programs=
while [ $# -gt 0 ] && [ "$1" != "--" ]; do programs="$programs $1"; shift; done
[ $# -gt 0 ] && shift
status=0
for program in $programs; do
  for module in "$@"; do
    if ! out=$(LD_TRACE_LOADED_OBJECTS=1 LD_WARN=yes LD_BIND_NOW=yes LD_PRELOAD="$module" "$program" 2>&1); then
      echo "cannot trace $program with $module:"; echo "$out"; status=1; continue
    fi
    missing=$(printf '%s\n' "$out" | grep 'undefined symbol')
    if [ -n "$missing" ]; then
      echo "$module does not bind in $program:"; echo "$missing"; status=1
    else
      echo "$module binds in $program"
    fi
  done
done
exit $status
