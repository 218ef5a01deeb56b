#!/usr/bin/env bash
# Discovery checks that are not CTest tests:
#  - the appliance and audit records, which the front end reads by byte
#    offset, keep their layout on the 32-bit ARM board: their headers'
#    static_asserts are compiled with the board's compiler;
#  - the discovery tests pass under AddressSanitizer and ThreadSanitizer, in
#    the sanitizers' shared trees (the queue growth test is left out there: it
#    caps the address space, which the sanitizers' own allocators cannot live
#    with).
# Usage: discovery.sh <source dir> <build dir>
set -euo pipefail
source "$(dirname "$0")/../sanitizer-tree.sh"
sanitizer_setup "$@"

cxx=arm-linux-gnueabihf-g++
if ! command -v "$cxx" >/dev/null; then
  echo "discovery: $cxx not found (package g++-arm-linux-gnueabihf)" >&2
  exit 1
fi
for header in discovery_ds.h discovery_audit_ds.h; do
  echo "#include \"$header\"" |
    "$cxx" -std=c++17 -Wall -Wextra -Werror -fsyntax-only \
      -I"$src/discovery/core" -I"$src/discovery/manager" -x c++ -
  echo "discovery: $header layout ok for 32-bit ARM"
done

targets=(discovery_message_test discovery_queue_test discovery_stores_test discovery_manager_send_test)
for sanitizer in address thread; do
  sanitizer_tree "$sanitizer"
  cmake --build "$tree" -j "$(nproc)" --target "${targets[@]}"
  ASAN_OPTIONS=allocator_may_return_null=1 \
  TSAN_OPTIONS="allocator_may_return_null=1 halt_on_error=1" \
    sanitizer_ctest -L discovery_core -E 'discovery_queue_growth' -j "$(nproc)" --output-on-failure
  echo "discovery: tests pass under the $sanitizer sanitizer"
done
