#!/usr/bin/env bash
# Fuzzes the upgrade package metadata reader and the transmitter
# announcement's netmask reading (gui/unitcontrol) with libFuzzer under
# AddressSanitizer and UndefinedBehaviorSanitizer for a bounded time,
# starting from metadata that test packages print.
# Usage: upgrade-metadata-fuzz.sh <source dir> <build dir> [seconds]
set -euo pipefail
source "$(dirname "$0")/../fuzz-runner.sh"
fuzz_setup upgrade-metadata 20 "$@"
uc="$src/gui/unitcontrol"

fuzz_build upgrade_metadata_fuzz -I"$uc" -I"$src/rdm" $(pkg-config --cflags Qt5Core) \
  "$uc/upgrade_package.cpp" "$uc/shell_quote.cpp" "$uc/transmitter_announcement.cpp" \
  "$uc/fuzz/upgrade_metadata_fuzz.cpp" $(pkg-config --libs Qt5Core)

printf 'Begin3\nSoftware-Version:V2.4.0_r5000\nBoard Class:Transmitter\nUpgrade-Format:Dual\nPackage-1:Tech1_a\nEnd\n' \
  > "$dir/corpus/seed-lsm"
printf 'Begin3\r\nBoard Class:\r\nPackage-1:Tech1:x\r\nEnd\r\n' > "$dir/corpus/seed-crlf"
printf 'auto eth0\niface eth0 inet static\n\taddress 198.18.0.22\n\tnetmask 255.255.255.0\n' > "$dir/corpus/seed-announce"

fuzz_run upgrade_metadata_fuzz 4096 1024 "a reading failed on an input kept in $dir/artifacts"
