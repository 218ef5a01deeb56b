#!/usr/bin/env bash
# The discovery manager's threads and the appliance daemon's code under
# ThreadSanitizer and AddressSanitizer: the manager's thread, timer and event
# tests and the appliance's tests, each built with the sanitizer.
# Usage: discovery-manager.sh <source dir> <build dir>
set -euo pipefail
src=${1:?source dir}
build=${2:?build dir}

targets=(discovery_manager_thread_test discovery_appliance_test)
for sanitizer in thread address; do
  dir="$build-discovery-manager-$sanitizer"
  cmake -S "$src" -B "$dir" -G Ninja -DVOST_WERROR=ON -DVOST_SANITIZE="$sanitizer" >/dev/null
  cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}"
  TSAN_OPTIONS="halt_on_error=1" \
    ctest --test-dir "$dir" -R '^discovery_(manager_ticks|manager_threads|appliance_)' -j "$(nproc)" --output-on-failure
  echo "discovery-manager: tests pass under the $sanitizer sanitizer"
done
