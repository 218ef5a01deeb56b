#!/usr/bin/env bash
# Fuzzes the front end's EDID decoding (gui/pages/edid_modes.cpp) with
# libFuzzer under AddressSanitizer and UndefinedBehaviorSanitizer for a
# bounded time.
# Usage: edid-modes-fuzz.sh <source dir> <build dir> [seconds]
set -euo pipefail
source "$(dirname "$0")/../fuzz-runner.sh"
fuzz_setup edid-modes 15 "$@"

fuzz_build edid_modes_fuzz -I"$src/gui/pages" -I"$src/hal" $(pkg-config --cflags Qt5Core) \
  "$src/gui/pages/edid_modes.cpp" "$src/hal/hal_edid_timings.cpp" "$src/gui/pages/fuzz/edid_modes_fuzz.cpp" \
  $(pkg-config --libs Qt5Core)

# A 1.4 block with a preferred 1080p timing and 0xFA and 0xF7 descriptors.
python3 - "$dir/corpus/seed-1.4" <<'PY'
import sys
e = bytearray(128)
e[0:8] = b"\x00\xff\xff\xff\xff\xff\xff\x00"
e[18], e[19] = 1, 4
e[35] = 0x21
e[38:54] = b"\xd1\xc0" + b"\x01" * 14
e[54:62] = bytes([0x02, 0x3a, 0x80, 0x18, 0x71, 0x38, 0x2d, 0x40])
e[72:90] = bytes([0, 0, 0, 0xfa, 0, 0xa9, 0x40]) + b"\x01" * 11
e[90:108] = bytes([0, 0, 0, 0xf7, 0, 0x0a, 0xff, 0xff, 0xff, 0xff, 0xff, 0xf0]) + bytes(6)
open(sys.argv[1], "wb").write(e)
PY

fuzz_run edid_modes_fuzz 128 1024 "an input kept in $dir/artifacts breaks the decoding"
