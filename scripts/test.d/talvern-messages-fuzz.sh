#!/usr/bin/env bash
# Fuzzes the decoders of the encoder RDP server's test messages and surface
# commands (bytes from the network) with libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer for a bounded time, from a record and a command.
# Usage: talvern-messages-fuzz.sh <source dir> <build dir> [seconds]
set -euo pipefail
src=$(cd "${1:?source dir}" && pwd)
build=${2:?build dir}
seconds=${3:-20}

if ! command -v clang++ >/dev/null; then
  echo "talvern-messages-fuzz: clang++ not found (package clang)" >&2
  exit 1
fi
dir="$build-fuzz-talvern"
mkdir -p "$dir/corpus" "$dir/artifacts"
clang++ -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$src/platform/talvern" $(pkg-config --cflags freerdp2 winpr2) \
  "$src/platform/talvern/talvern_messages.cpp" "$src/platform/talvern/fuzz/test_message_fuzz.cpp" \
  $(pkg-config --libs freerdp2 winpr2) -o "$dir/test_message_fuzz"

# A regular record of type 1, and a 64x64 surface command with 8 data bytes.
python3 - "$dir/corpus" <<'PY'
import struct, sys
corpus = sys.argv[1]
record = struct.pack("<8i", 9, 292, 1, 2, 64, 64, 0, 1) + b"tile1.bin".ljust(256, b"\0") + struct.pack("<i", 0)
open(corpus + "/record", "wb").write(record)
command = struct.pack("<5H4B2HI", 6, 0, 0, 64, 64, 32, 0, 0, 3, 64, 64, 8) + b"\x01" * 8
open(corpus + "/command", "wb").write(command)
PY
"$dir/test_message_fuzz" -max_total_time="$seconds" -rss_limit_mb=1024 -max_len=1024 \
  -artifact_prefix="$dir/artifacts/" -print_final_stats=1 "$dir/corpus" 2>"$dir/fuzz.log" || {
  tail -n 60 "$dir/fuzz.log" >&2
  echo "talvern-messages-fuzz: a decoder failed on an input kept in $dir/artifacts" >&2
  exit 1
}
