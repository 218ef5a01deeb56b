#!/usr/bin/env bash
# AddressSanitizer build of the USB redirection plug-in and its tests, in the
# shared AddressSanitizer tree: in-process tests (leaks included) and the
# plug-in inside a real xfreerdp (memory errors).
# Usage: asan-urbchan.sh <source-dir> <build-dir>
set -euo pipefail
source "$(dirname "$0")/../sanitizer-tree.sh"
sanitizer_setup "$@"
sanitizer_tree address
cmake --build "$tree" -j "$(nproc)" --target urbchan_plugin_test urbchan_device_test urbchan_messages_test urbchan_xfreerdp_test urbchan_log_test
ASAN_OPTIONS="halt_on_error=1 ${ASAN_OPTIONS:-}" \
  sanitizer_ctest -L urbchan -LE sim -j 4 --output-on-failure --timeout 300
