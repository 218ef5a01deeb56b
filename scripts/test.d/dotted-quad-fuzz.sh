#!/usr/bin/env bash
# Fuzzes the one dotted-quad reader (gui/address's address_text) against
# the C library's strict reader with libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer for a bounded time.
# Usage: dotted-quad-fuzz.sh <source dir> <build dir> [seconds]
set -euo pipefail
source "$(dirname "$0")/../fuzz-runner.sh"
fuzz_setup dotted-quad 15 "$@"
addr="$src/gui/address"

fuzz_build dotted_quad_fuzz -I"$addr" $(pkg-config --cflags Qt5Core) \
  "$addr/address_text.cpp" "$addr/fuzz/dotted_quad_fuzz.cpp" $(pkg-config --libs Qt5Core)

printf '198.18.0.12' > "$dir/corpus/seed-address"
printf '198.18.0.012' > "$dir/corpus/seed-padded"
printf '255.255.255.255' > "$dir/corpus/seed-broadcast"

fuzz_run dotted_quad_fuzz 64 1024 "the reader failed on an input kept in $dir/artifacts"
