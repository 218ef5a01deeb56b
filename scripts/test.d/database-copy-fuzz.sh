#!/usr/bin/env bash
# Fuzzes the reader of database copies (gui/database's database_copy_reader:
# the size, nesting and node bounds, then Qt's parser) with libFuzzer under
# AddressSanitizer and UndefinedBehaviorSanitizer for a bounded time,
# starting from a database and a copy nested far too deep.
# Usage: database-copy-fuzz.sh <source dir> <build dir> [seconds]
set -euo pipefail
src=${1:?source dir}
build=${2:?build dir}
seconds=${3:-20}

if ! command -v clang++ >/dev/null; then
  echo "database-copy-fuzz: clang++ not found (package clang)" >&2
  exit 1
fi
dir="$build-fuzz-database-copy"
mkdir -p "$dir/corpus" "$dir/artifacts"
db="$src/gui/database"
clang++ -std=c++17 -g -O1 -fPIC -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$db" $(pkg-config --cflags Qt5Core Qt5Xml) \
  "$db/database_copy_reader.cpp" "$db/fuzz/database_copy_fuzz.cpp" \
  $(pkg-config --libs Qt5Core Qt5Xml) -o "$dir/database_copy_fuzz"

printf '<Data>\n <Users>\n  <User User_Name="admin" Password="" Privilege="Administrator">\n   <Associated_connections Connection_Name="desk"/>\n  </User>\n </Users>\n</Data>\n' \
  > "$dir/corpus/seed-database"
{ printf '<Data>'; for _ in $(seq 70); do printf '<a>'; done; for _ in $(seq 70); do printf '</a>'; done; printf '</Data>'; } \
  > "$dir/corpus/seed-deep"
printf '<?xml version="1.0" encoding="UTF-8"?>\n<!-- <a> -->\n<Data v="a>b" w='"'"'/>'"'"'><?pi <b>?><![CDATA[<c>]]><e/></Data>\n' \
  > "$dir/corpus/seed-markup"
printf '<?xml version="1.0" encoding="ISO-8859-1"?>\n<!DOCTYPE Data SYSTEM "d[1].dtd">\n<Data a="1" b="2"><!----><a/></Data>\n' \
  > "$dir/corpus/seed-declared"

"$dir/database_copy_fuzz" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=8192 \
  -artifact_prefix="$dir/artifacts/" -print_final_stats=1 "$dir/corpus" 2>"$dir/fuzz.log" || {
  tail -n 60 "$dir/fuzz.log" >&2
  echo "database-copy-fuzz: the reader failed on an input kept in $dir/artifacts" >&2
  exit 1
}
runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/fuzz.log" | grep -o '[0-9]*$' || echo '?')
echo "database-copy-fuzz: $runs inputs in ${seconds}s, no failure"
