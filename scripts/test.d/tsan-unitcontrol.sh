#!/usr/bin/env bash
# ThreadSanitizer build of the unitcontrol threaded test (many SSH sessions at
# once against simulated units), in the shared ThreadSanitizer tree.
# Usage: tsan-unitcontrol.sh <source-dir> <build-dir>
set -euo pipefail
source "$(dirname "$0")/../sanitizer-tree.sh"
sanitizer_setup "$@"
sanitizer_tree thread
# session-exec: the simulator starts programs in units through it.
cmake --build "$tree" -j "$(nproc)" --target unitcontrol_threads_test session-exec
# Any report fails the test program; the simulated units come up and go
# down with the test's CTest fixture.
TSAN_OPTIONS="halt_on_error=1 exitcode=66 ${TSAN_OPTIONS:-}" \
  sanitizer_ctest -R '^unitcontrol_Threads\.' --output-on-failure --timeout 600
