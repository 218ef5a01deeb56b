#!/usr/bin/env bash
# Fuzzes the front end's one dotted-quad reader (gui/unitcontrol's
# address_text) against the C library's strict reader with libFuzzer under
# AddressSanitizer and UndefinedBehaviorSanitizer for a bounded time.
# Usage: dotted-quad-fuzz.sh <source dir> <build dir> [seconds]
set -euo pipefail
source "$(dirname "$0")/../fuzz-runner.sh"
fuzz_setup dotted-quad 15 "$@"
uc="$src/gui/unitcontrol"

fuzz_build dotted_quad_fuzz -I"$uc" $(pkg-config --cflags Qt5Core) \
  "$uc/address_text.cpp" "$uc/fuzz/dotted_quad_fuzz.cpp" $(pkg-config --libs Qt5Core)

printf '198.18.0.12' > "$dir/corpus/seed-address"
printf '198.18.0.012' > "$dir/corpus/seed-padded"
printf '255.255.255.255' > "$dir/corpus/seed-broadcast"

fuzz_run dotted_quad_fuzz 64 1024 "the reader failed on an input kept in $dir/artifacts"
