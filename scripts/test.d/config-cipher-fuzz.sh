#!/usr/bin/env bash
# Fuzzes the decoder of configuration export files (gui/database's
# ConfigCipher) with libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer for a bounded time, starting from files that the
# independent reading of the format (vcfg_oracle.py) enciphers in every mode.
# Usage: config-cipher-fuzz.sh <source dir> <build dir> [seconds]
set -euo pipefail
src=${1:?source dir}
build=${2:?build dir}
seconds=${3:-25}

if ! command -v clang++ >/dev/null; then
  echo "config-cipher-fuzz: clang++ not found (package clang)" >&2
  exit 1
fi
dir="$build-fuzz"
mkdir -p "$dir/corpus" "$dir/artifacts"
clang++ -std=c++17 -g -O1 -fPIC -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$src/gui/database" $(pkg-config --cflags Qt5Core) \
  "$src/gui/database/config_cipher.cpp" "$src/gui/database/fuzz/config_cipher_fuzz.cpp" \
  $(pkg-config --libs Qt5Core) -lz -o "$dir/config_cipher_fuzz"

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

"$dir/config_cipher_fuzz" -max_total_time="$seconds" -rss_limit_mb=1024 -max_len=4096 \
  -artifact_prefix="$dir/artifacts/" -print_final_stats=1 "$dir/corpus" 2>"$dir/fuzz.log" || {
  tail -n 60 "$dir/fuzz.log" >&2
  echo "config-cipher-fuzz: the decoder failed on an input kept in $dir/artifacts" >&2
  exit 1
}
runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/fuzz.log" | grep -o '[0-9]*$' || echo '?')
echo "config-cipher-fuzz: $runs inputs in ${seconds}s, no failure"
