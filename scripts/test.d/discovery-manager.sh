#!/usr/bin/env bash
# The discovery manager's threads and the appliance daemon's code under
# ThreadSanitizer and AddressSanitizer: the manager's thread, timer and event
# tests and the appliance's tests, each built in the sanitizer's shared tree.
# Usage: discovery-manager.sh <source dir> <build dir>
set -euo pipefail
source "$(dirname "$0")/../sanitizer-tree.sh"
sanitizer_setup "$@"

targets=(discovery_manager_thread_test discovery_appliance_test)
for sanitizer in thread address; do
  sanitizer_tree "$sanitizer"
  cmake --build "$tree" -j "$(nproc)" --target "${targets[@]}"
  TSAN_OPTIONS="halt_on_error=1" \
    sanitizer_ctest -R '^discovery_(manager_ticks|manager_threads|appliance_)' -j "$(nproc)" --output-on-failure
  echo "discovery-manager: tests pass under the $sanitizer sanitizer"
done
