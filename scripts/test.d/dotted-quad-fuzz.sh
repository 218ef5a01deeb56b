#!/usr/bin/env bash
# Fuzzes the one dotted-quad reader (gui/address's address_text) against
# the C library's strict reader with libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer for a bounded time.
# Usage: dotted-quad-fuzz.sh <source dir> <build dir> [seconds]
set -euo pipefail
src=${1:?source dir}
build=${2:?build dir}
seconds=${3:-15}

if ! command -v clang++ >/dev/null; then
  echo "dotted-quad-fuzz: clang++ not found (package clang)" >&2
  exit 1
fi
dir="$build-fuzz-dotted-quad"
mkdir -p "$dir/corpus" "$dir/artifacts"
addr="$src/gui/address"
clang++ -std=c++17 -g -O1 -fPIC -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$addr" $(pkg-config --cflags Qt5Core) \
  "$addr/address_text.cpp" "$addr/fuzz/dotted_quad_fuzz.cpp" \
  $(pkg-config --libs Qt5Core) -o "$dir/dotted_quad_fuzz"

printf '198.18.0.12' > "$dir/corpus/seed-address"
printf '198.18.0.012' > "$dir/corpus/seed-padded"
printf '255.255.255.255' > "$dir/corpus/seed-broadcast"

"$dir/dotted_quad_fuzz" -max_total_time="$seconds" -rss_limit_mb=1024 -max_len=64 \
  -artifact_prefix="$dir/artifacts/" -print_final_stats=1 "$dir/corpus" 2>"$dir/fuzz.log" || {
  tail -n 60 "$dir/fuzz.log" >&2
  echo "dotted-quad-fuzz: the reader failed on an input kept in $dir/artifacts" >&2
  exit 1
}
runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/fuzz.log" | grep -o '[0-9]*$' || echo '?')
echo "dotted-quad-fuzz: $runs inputs in ${seconds}s, no failure"
