#!/usr/bin/env bash
# Fuzzes the readings of what units print (gui/unitcontrol's unit_output:
# "/proc/mtd" lines, environment entries, the transmitter settings file) and
# the address checks with libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer for a bounded time, starting from outputs that
# simulated units print.
# Usage: unit-output-fuzz.sh <source dir> <build dir> [seconds]
set -euo pipefail
source "$(dirname "$0")/../fuzz-runner.sh"
fuzz_setup unit-output 20 "$@"
uc="$src/gui/unitcontrol"
addr="$src/gui/address"

fuzz_build unit_output_fuzz -I"$uc" -I"$addr" $(pkg-config --cflags Qt5Core) \
  "$uc/unit_output.cpp" "$addr/address_text.cpp" "$uc/fuzz/unit_output_fuzz.cpp" $(pkg-config --libs Qt5Core)

printf 'mtd8: 00020000 00020000 "nand-environment"\n' > "$dir/corpus/seed-mtd"
printf '\x12\x34\x56\x78model=740-015\0serial=SIM000000034\0ethaddr=02:56:53:12:00:22\0\0' > "$dir/corpus/seed-env"
printf '    Multicast_Addr="239.1.2.3"/>\n    Multicast_Port="6010"/>\n' > "$dir/corpus/seed-tx"
printf '198.18.0.34' > "$dir/corpus/seed-address"

fuzz_run unit_output_fuzz 16384 1024 "a reading failed on an input kept in $dir/artifacts"
