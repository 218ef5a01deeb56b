#!/usr/bin/env bash
# Fuzzes the readings of what units print (gui/unitcontrol's unit_output:
# "/proc/mtd" lines, environment entries, the transmitter settings file) and
# the address checks with libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer for a bounded time, starting from outputs that
# simulated units print.
# Usage: unit-output-fuzz.sh <source dir> <build dir> [seconds]
set -euo pipefail
src=${1:?source dir}
build=${2:?build dir}
seconds=${3:-20}

if ! command -v clang++ >/dev/null; then
  echo "unit-output-fuzz: clang++ not found (package clang)" >&2
  exit 1
fi
dir="$build-fuzz-unit-output"
mkdir -p "$dir/corpus" "$dir/artifacts"
uc="$src/gui/unitcontrol"
addr="$src/gui/address"
clang++ -std=c++17 -g -O1 -fPIC -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$uc" -I"$addr" $(pkg-config --cflags Qt5Core) \
  "$uc/unit_output.cpp" "$addr/address_text.cpp" "$uc/fuzz/unit_output_fuzz.cpp" \
  $(pkg-config --libs Qt5Core) -o "$dir/unit_output_fuzz"

printf 'mtd8: 00020000 00020000 "nand-environment"\n' > "$dir/corpus/seed-mtd"
printf '\x12\x34\x56\x78model=740-015\0serial=SIM000000034\0ethaddr=02:56:53:12:00:22\0\0' > "$dir/corpus/seed-env"
printf '    Multicast_Addr="239.1.2.3"/>\n    Multicast_Port="6010"/>\n' > "$dir/corpus/seed-tx"
printf '198.18.0.34' > "$dir/corpus/seed-address"

"$dir/unit_output_fuzz" -max_total_time="$seconds" -rss_limit_mb=1024 -max_len=16384 \
  -artifact_prefix="$dir/artifacts/" -print_final_stats=1 "$dir/corpus" 2>"$dir/fuzz.log" || {
  tail -n 60 "$dir/fuzz.log" >&2
  echo "unit-output-fuzz: a reading failed on an input kept in $dir/artifacts" >&2
  exit 1
}
runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/fuzz.log" | grep -o '[0-9]*$' || echo '?')
echo "unit-output-fuzz: $runs inputs in ${seconds}s, no failure"
