#!/usr/bin/env bash
# Fuzzes the USB redirection plug-in's message dispatcher (every message the
# server may send, TS_URB requests included) with libFuzzer under
# AddressSanitizer and UndefinedBehaviorSanitizer for a bounded time,
# starting from a seed of every message kind.
# Usage: urbchan-fuzz.sh <source dir> <build dir> [seconds]
set -euo pipefail
source "$(dirname "$0")/../fuzz-runner.sh"
fuzz_setup urbchan 30 "$@"
plugin=$src/channels/drdynvc/urbchan

mkdir -p "$dir/obj"
clang -std=c11 "${fuzz_sanitizers[@]/fuzzer,/fuzzer-no-link,}" -I"$src/platform/kfile" \
  -c "$src/platform/kfile/kfile.c" -o "$dir/obj/kfile.o"
fuzz_build urbchan_dispatch_fuzz -I"$plugin" -I"$plugin/tests" -I"$src/platform/kfile" \
  $(pkg-config --cflags freerdp2 winpr2 libusb-1.0) \
  "$plugin"/urbchan_{main,channels,data,libusb,queues,transferIn,transferOut,log,writers}.cpp \
  "$plugin/fuzz/urbchan_dispatch_fuzz.cpp" "$dir/obj/kfile.o" \
  $(pkg-config --libs freerdp2 winpr2 libusb-1.0) -lpthread

URBCHAN_FUZZ_SEEDS="$dir/corpus" "$dir/urbchan_dispatch_fuzz"
fuzz_run urbchan_dispatch_fuzz 2048 2048 "the dispatcher failed on an input kept in $dir/artifacts"
