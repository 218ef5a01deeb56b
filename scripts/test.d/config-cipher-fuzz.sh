#!/usr/bin/env bash
# Fuzzes the decoder of configuration export files (gui/database's
# ConfigCipher) with libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer for a bounded time, starting from files that the
# independent reading of the format (vcfg_oracle.py) enciphers in every mode.
# Usage: config-cipher-fuzz.sh <source dir> <build dir> [seconds]
set -euo pipefail
source "$(dirname "$0")/../fuzz-runner.sh"
fuzz_setup config-cipher 25 "$@"

fuzz_build config_cipher_fuzz -I"$src/gui/database" $(pkg-config --cflags Qt5Core Qt5Xml) \
  "$src/gui/database/config_cipher.cpp" "$src/gui/database/fuzz/config_cipher_fuzz.cpp" \
  $(pkg-config --libs Qt5Core) -lz

oracle="$src/gui/database/tests/vcfg_oracle.py"
key=123456789abcdef
plain='<Data>
 <Connections>
  <Connection Name="Default_TX_192.168.1.22" IP_address="192.168.1.22" Port="3389"/>
 </Connections>
</Data>
'
for mode in plain checksum hash compressed-checksum compressed-hash; do
  printf '%s' "$plain" | "$oracle" encode "$key" "$mode" | base64 -d > "$dir/corpus/seed-$mode"
done

fuzz_run config_cipher_fuzz 4096 1024 "the decoder failed on an input kept in $dir/artifacts"
