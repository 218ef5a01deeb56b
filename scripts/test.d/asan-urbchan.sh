#!/usr/bin/env bash
# AddressSanitizer build of the USB redirection plug-in and its tests, in a
# build directory of its own: in-process tests (leaks included) and the
# plug-in inside a real xfreerdp (memory errors).
# Usage: asan-urbchan.sh <source-dir> <build-dir>
set -euo pipefail
src=$(cd "$1" && pwd)
build=$2
case $build in /*) ;; *) build=$src/$build ;; esac
asan=$build-asan-urbchan

cmake -S "$src" -B "$asan" -G Ninja -DVOST_SANITIZE=address >/dev/null
cmake --build "$asan" -j "$(nproc)" --target urbchan_plugin_test urbchan_device_test urbchan_messages_test urbchan_xfreerdp_test urbchan_log_test
ASAN_OPTIONS="halt_on_error=1 ${ASAN_OPTIONS:-}" \
  ctest --test-dir "$asan" -L urbchan -LE sim -j 4 --output-on-failure --timeout 300
