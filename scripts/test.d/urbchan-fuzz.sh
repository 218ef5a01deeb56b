#!/usr/bin/env bash
# Fuzzes the USB redirection plug-in's message dispatcher (every message the
# server may send, TS_URB requests included) with libFuzzer under
# AddressSanitizer and UndefinedBehaviorSanitizer for a bounded time,
# starting from a seed of every message kind.
# Usage: urbchan-fuzz.sh <source dir> <build dir> [seconds]
set -euo pipefail
src=$(cd "${1:?source dir}" && pwd)
build=${2:?build dir}
seconds=${3:-30}

if ! command -v clang++ >/dev/null; then
  echo "urbchan-fuzz: clang++ not found (package clang)" >&2
  exit 1
fi
plugin=$src/channels/drdynvc/urbchan
dir="$build-fuzz-urbchan"
mkdir -p "$dir/corpus" "$dir/artifacts" "$dir/obj"
flags=(-g -O1 -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
clang -std=c11 "${flags[@]}" -I"$src/platform/kfile" -c "$src/platform/kfile/kfile.c" -o "$dir/obj/kfile.o"
clang++ -std=c++17 "${flags[@]/fuzzer-no-link/fuzzer}" -I"$plugin" -I"$plugin/tests" -I"$src/platform/kfile" \
  $(pkg-config --cflags freerdp2 winpr2 libusb-1.0) \
  "$plugin"/urbchan_{main,channels,data,libusb,queues,transferIn,transferOut,log}.cpp \
  "$plugin/fuzz/urbchan_dispatch_fuzz.cpp" "$dir/obj/kfile.o" \
  $(pkg-config --libs freerdp2 winpr2 libusb-1.0) -lpthread -o "$dir/urbchan_dispatch_fuzz"

URBCHAN_FUZZ_SEEDS="$dir/corpus" "$dir/urbchan_dispatch_fuzz"
"$dir/urbchan_dispatch_fuzz" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=2048 \
  -artifact_prefix="$dir/artifacts/" -print_final_stats=1 "$dir/corpus" 2>"$dir/fuzz.log" || {
  tail -n 60 "$dir/fuzz.log" >&2
  echo "urbchan-fuzz: the dispatcher failed on an input kept in $dir/artifacts" >&2
  exit 1
}
runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/fuzz.log" | grep -o '[0-9]*$' || echo '?')
echo "urbchan-fuzz: $runs inputs in ${seconds}s, no failure"
