#!/usr/bin/env bash
# Fuzzes the front end's EDID decoding (gui/pages/edid_modes.cpp) with
# libFuzzer under AddressSanitizer and UndefinedBehaviorSanitizer for a
# bounded time.
# Usage: edid-modes-fuzz.sh <source dir> <build dir> [seconds]
set -euo pipefail
src=${1:?source dir}
build=${2:?build dir}
seconds=${3:-15}

if ! command -v clang++ >/dev/null; then
  echo "edid-modes-fuzz: clang++ not found (package clang)" >&2
  exit 1
fi
dir="$build-fuzz/edid-modes"
mkdir -p "$dir/corpus" "$dir/artifacts"
clang++ -std=c++17 -g -O1 -fPIC -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$src/gui/pages" $(pkg-config --cflags Qt5Core) \
  "$src/gui/pages/edid_modes.cpp" "$src/gui/pages/fuzz/edid_modes_fuzz.cpp" \
  $(pkg-config --libs Qt5Core) -o "$dir/edid_modes_fuzz"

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

"$dir/edid_modes_fuzz" -max_total_time="$seconds" -rss_limit_mb=1024 -max_len=128 \
  -artifact_prefix="$dir/artifacts/" -print_final_stats=1 "$dir/corpus" 2>"$dir/fuzz.log" || {
  tail -n 60 "$dir/fuzz.log" >&2
  echo "edid-modes-fuzz: an input kept in $dir/artifacts breaks the decoding" >&2
  exit 1
}
