# Sourced by scripts/asan.sh and scripts/tsan.sh, not run on its own: moves
# to the repository and builds one sanitizer preset (build/<preset>).
#
# MELVRA_SANITIZE_JOBS (default 3) is the number of build and test jobs. The
# build and the tests run at low priority, so the machine stays usable; the
# presets stretch ctest's time limits for the slower sanitizer builds.

cd "$(dirname "$0")/.."
jobs=${MELVRA_SANITIZE_JOBS:-3}

# build_preset <preset> [targets...]: configure and build, all targets unless told.
build_preset() {
  preset=$1
  shift
  launcher=""
  command -v ccache >/dev/null && launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"
  # shellcheck disable=SC2086
  cmake --preset "$preset" $launcher >/dev/null
  [ $# -eq 0 ] || set -- --target "$@"
  nice cmake --build --preset "$preset" -j "$jobs" "$@"
}
