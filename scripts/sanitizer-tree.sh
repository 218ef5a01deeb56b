# The build trees of the sanitizer checks in scripts/test.d, sourced by each:
# one tree per sanitizer, "<build dir>-asan" and "<build dir>-tsan", shared
# by every check of that sanitizer, so that the project is configured, and the
# libraries the checks have in common are built, once a run rather than once a
# check.
#
#   source "$(dirname "$0")/../sanitizer-tree.sh"
#   sanitizer_setup "$@"                    # "$@": <source dir> <build dir>
#   sanitizer_tree address|thread           # sets tree; configures it if new
#   cmake --build "$tree" -j "$(nproc)" --target <this check's targets>
#   sanitizer_ctest <ctest options...>      # this check's tests in the tree
#
# A tree is configured only when it has no build files yet; later checks, and
# later runs, build their own targets in it and reuse what is built (ninja
# reconfigures by itself when a CMakeLists.txt changed). Each check still runs
# alone: the first to need a tree makes it.

sanitizer_setup() {
  src=$(cd "${1:?source dir}" && pwd)
  build=${2:?build dir}
  case $build in /*) ;; *) build=$src/$build ;; esac
  sanitizer_check=$(basename "$0" .sh)
}

sanitizer_tree() {
  local sanitizer=${1:?address or thread}
  case $sanitizer in
    address) tree=$build-asan ;;
    thread) tree=$build-tsan ;;
    *) echo "sanitizer_tree: no tree for the $sanitizer sanitizer" >&2; return 1 ;;
  esac
  [ -f "$tree/build.ninja" ] ||
    cmake -S "$src" -B "$tree" -G Ninja -DVOST_WERROR=ON -DVOST_SANITIZE="$sanitizer" >/dev/null
}

# CTest keeps one LastTest.log a tree, which the next check would overwrite:
# each check's is kept under its own name, where scripts/test looks for test
# suites whose set-up failed. A run that writes none (CTest failing before
# any test) leaves none of this check's, not the last run's.
sanitizer_ctest() {
  local status=0
  rm -f "$tree/Testing/Temporary/LastTest.log" "$tree/Testing/Temporary/LastTest-$sanitizer_check.log"
  ctest --test-dir "$tree" "$@" || status=$?
  cp "$tree/Testing/Temporary/LastTest.log" "$tree/Testing/Temporary/LastTest-$sanitizer_check.log" 2>/dev/null || true
  return $status
}
