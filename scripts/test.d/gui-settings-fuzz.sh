#!/usr/bin/env bash
# Fuzzes the front end's settings file lines (gui/pages/gui_settings_lines.cpp:
# reading one key and rewriting one key) with libFuzzer under AddressSanitizer
# and UndefinedBehaviorSanitizer for a bounded time.
# Usage: gui-settings-fuzz.sh <source dir> <build dir> [seconds]
set -euo pipefail
src=${1:?source dir}
build=${2:?build dir}
seconds=${3:-15}

if ! command -v clang++ >/dev/null; then
  echo "gui-settings-fuzz: clang++ not found (package clang)" >&2
  exit 1
fi
dir="$build-fuzz/gui-settings"
mkdir -p "$dir/corpus" "$dir/artifacts"
clang++ -std=c++17 -g -O1 -fPIC -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$src/gui/pages" $(pkg-config --cflags Qt5Core) \
  "$src/gui/pages/gui_settings_lines.cpp" "$src/gui/pages/fuzz/gui_settings_fuzz.cpp" \
  $(pkg-config --libs Qt5Core) -o "$dir/gui_settings_fuzz"

printf '\x05\x03autoLadminautoLoginUsr=admin\npower_mode=Manual\nrememberLastUsrName=\n' > "$dir/corpus/seed-defaults"
printf '\x02\x01poXpower_mode=Auto\r\nother=1\npower_mode=Manual\n' > "$dir/corpus/seed-twice"

"$dir/gui_settings_fuzz" -max_total_time="$seconds" -rss_limit_mb=1024 -max_len=2048 \
  -artifact_prefix="$dir/artifacts/" -print_final_stats=1 "$dir/corpus" 2>"$dir/fuzz.log" || {
  tail -n 60 "$dir/fuzz.log" >&2
  echo "gui-settings-fuzz: an input kept in $dir/artifacts breaks a rewrite" >&2
  exit 1
}
