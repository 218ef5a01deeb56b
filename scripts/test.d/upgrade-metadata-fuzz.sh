#!/usr/bin/env bash
# Fuzzes the upgrade package metadata reader and the transmitter
# announcement's netmask reading (gui/unitcontrol) with libFuzzer under
# AddressSanitizer and UndefinedBehaviorSanitizer for a bounded time,
# starting from metadata that test packages print.
# Usage: upgrade-metadata-fuzz.sh <source dir> <build dir> [seconds]
set -euo pipefail
src=${1:?source dir}
build=${2:?build dir}
seconds=${3:-20}

if ! command -v clang++ >/dev/null; then
  echo "upgrade-metadata-fuzz: clang++ not found (package clang)" >&2
  exit 1
fi
dir="$build-fuzz-upgrade-metadata"
mkdir -p "$dir/corpus" "$dir/artifacts"
uc="$src/gui/unitcontrol"
clang++ -std=c++17 -g -O1 -fPIC -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$uc" -I"$src/rdm" $(pkg-config --cflags Qt5Core) \
  "$uc/upgrade_package.cpp" "$uc/shell_quote.cpp" "$uc/transmitter_announcement.cpp" \
  "$uc/fuzz/upgrade_metadata_fuzz.cpp" \
  $(pkg-config --libs Qt5Core) -o "$dir/upgrade_metadata_fuzz"

printf 'Begin3\nSoftware-Version:V2.4.0_r5000\nBoard Class:Transmitter\nUpgrade-Format:Dual\nPackage-1:Tech1_a\nEnd\n' \
  > "$dir/corpus/seed-lsm"
printf 'Begin3\r\nBoard Class:\r\nPackage-1:Tech1:x\r\nEnd\r\n' > "$dir/corpus/seed-crlf"
printf 'auto eth0\niface eth0 inet static\n\taddress 198.18.0.22\n\tnetmask 255.255.255.0\n' > "$dir/corpus/seed-announce"

"$dir/upgrade_metadata_fuzz" -max_total_time="$seconds" -rss_limit_mb=1024 -max_len=4096 \
  -artifact_prefix="$dir/artifacts/" -print_final_stats=1 "$dir/corpus" 2>"$dir/fuzz.log" || {
  tail -n 60 "$dir/fuzz.log" >&2
  echo "upgrade-metadata-fuzz: a reading failed on an input kept in $dir/artifacts" >&2
  exit 1
}
runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/fuzz.log" | grep -o '[0-9]*$' || echo '?')
echo "upgrade-metadata-fuzz: $runs inputs in ${seconds}s, no failure"
