#!/usr/bin/env bash
# ThreadSanitizer build of the unitcontrol threaded test (many SSH sessions at
# once against simulated units), in a build directory of its own.
# Usage: tsan-unitcontrol.sh <source-dir> <build-dir>
set -euo pipefail
src=$(cd "$1" && pwd)
build=$2
case $build in /*) ;; *) build=$src/$build ;; esac
tsan=$build-tsan-unitcontrol

cmake -S "$src" -B "$tsan" -G Ninja -DVOST_SANITIZE=thread >/dev/null
# session-exec: the simulator starts programs in units through it.
cmake --build "$tsan" -j "$(nproc)" --target unitcontrol_threads_test session-exec
# Any report fails the test program; the simulated units come up and go
# down with the test's CTest fixture.
TSAN_OPTIONS="halt_on_error=1 exitcode=66 ${TSAN_OPTIONS:-}" \
  ctest --test-dir "$tsan" -R '^unitcontrol_Threads\.' --output-on-failure --timeout 600
