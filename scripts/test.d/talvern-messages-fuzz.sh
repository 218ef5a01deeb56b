#!/usr/bin/env bash
# Fuzzes the decoders of the encoder RDP server's test messages and surface
# commands (bytes from the network) with libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer for a bounded time, from a record and a command.
# Usage: talvern-messages-fuzz.sh <source dir> <build dir> [seconds]
set -euo pipefail
source "$(dirname "$0")/../fuzz-runner.sh"
fuzz_setup talvern-messages 20 "$@"

fuzz_build test_message_fuzz -I"$src/platform/talvern" $(pkg-config --cflags freerdp2 winpr2) \
  "$src/platform/talvern/talvern_messages.cpp" "$src/platform/talvern/fuzz/test_message_fuzz.cpp" \
  $(pkg-config --libs freerdp2 winpr2)

# A regular record of type 1, and a 64x64 surface command with 8 data bytes.
python3 - "$dir/corpus" <<'PY'
import struct, sys
corpus = sys.argv[1]
record = struct.pack("<8i", 9, 292, 1, 2, 64, 64, 0, 1) + b"tile1.bin".ljust(256, b"\0") + struct.pack("<i", 0)
open(corpus + "/record", "wb").write(record)
command = struct.pack("<5H4B2HI", 6, 0, 0, 64, 64, 32, 0, 0, 3, 64, 64, 8) + b"\x01" * 8
open(corpus + "/command", "wb").write(command)
PY
fuzz_run test_message_fuzz 1024 1024 "a decoder failed on an input kept in $dir/artifacts"
