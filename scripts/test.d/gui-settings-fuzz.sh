#!/usr/bin/env bash
# Fuzzes the front end's settings file lines (gui/pages/gui_settings_lines.cpp:
# reading one key and rewriting one key) with libFuzzer under AddressSanitizer
# and UndefinedBehaviorSanitizer for a bounded time.
# Usage: gui-settings-fuzz.sh <source dir> <build dir> [seconds]
set -euo pipefail
source "$(dirname "$0")/../fuzz-runner.sh"
fuzz_setup gui-settings 15 "$@"

fuzz_build gui_settings_fuzz -I"$src/gui/pages" $(pkg-config --cflags Qt5Core) \
  "$src/gui/pages/gui_settings_lines.cpp" "$src/gui/pages/fuzz/gui_settings_fuzz.cpp" $(pkg-config --libs Qt5Core)

printf '\x05\x03autoLadminautoLoginUsr=admin\npower_mode=Manual\nrememberLastUsrName=\n' > "$dir/corpus/seed-defaults"
printf '\x02\x01poXpower_mode=Auto\r\nother=1\npower_mode=Manual\n' > "$dir/corpus/seed-twice"

fuzz_run gui_settings_fuzz 2048 1024 "an input kept in $dir/artifacts breaks a rewrite"
