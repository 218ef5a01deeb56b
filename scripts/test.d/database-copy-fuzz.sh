#!/usr/bin/env bash
# Fuzzes the reader of database copies (gui/database's database_copy_reader:
# the size, nesting, node, attribute and written-size bounds, then Qt's
# parser, and the serialiser's bytes against the written-size count) with
# libFuzzer under
# AddressSanitizer and UndefinedBehaviorSanitizer for a bounded time,
# starting from a database, a copy nested far too deep and copies with
# references, repaired references, texts, UTF-8 beyond ASCII, bytes that
# are not UTF-8, a declared encoding and an instruction that names one.
# Usage: database-copy-fuzz.sh <source dir> <build dir> [seconds]
set -euo pipefail
source "$(dirname "$0")/../fuzz-runner.sh"
fuzz_setup database-copy 20 "$@"
db="$src/gui/database"

fuzz_build database_copy_fuzz -I"$db" $(pkg-config --cflags Qt5Core Qt5Xml) \
  "$db/database_copy_reader.cpp" "$db/database_serializer.cpp" "$db/fuzz/database_copy_fuzz.cpp" $(pkg-config --libs Qt5Core Qt5Xml)

printf '<Data>\n <Users>\n  <User User_Name="admin" Password="" Privilege="Administrator">\n   <Associated_connections Connection_Name="desk"/>\n  </User>\n </Users>\n</Data>\n' \
  > "$dir/corpus/seed-database"
{ printf '<Data>'; for _ in $(seq 70); do printf '<a>'; done; for _ in $(seq 70); do printf '</a>'; done; printf '</Data>'; } \
  > "$dir/corpus/seed-deep"
printf '<?xml version="1.0" encoding="UTF-8"?>\n<!-- <a> -->\n<Data v="a>b" w='"'"'/>'"'"'><?pi <b>?><![CDATA[<c>]]><e/></Data>\n' \
  > "$dir/corpus/seed-markup"
printf '<?xml version="1.0" encoding="ISO-8859-1"?>\n<!DOCTYPE Data SYSTEM "d[1].dtd">\n<Data a="1" b="2"><!----><a/></Data>\n' \
  > "$dir/corpus/seed-declared"
printf '<Data a="&amp;&#233;" b="Jos\xe9">x&lt;y&#x1F600;<b/> &#x20; <![CDATA[ ]]>&e;</Data>\n' \
  > "$dir/corpus/seed-references"
printf '<Data a="&#0;&#xD800;&#xFFFF;]]&gt;" b='"'"'"\t'"'"'>&#x110000;]]&gt;\r<?pi?><b/>t</Data>\n' \
  > "$dir/corpus/seed-repairs"
printf '<?xml version="1.0" encoding="windows-1252"?>\n<Data a="\x80\xe9"><b c="\x93"/></Data>\n' \
  > "$dir/corpus/seed-windows-1252"

printf '<Data a="Jos\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"><b\xc3\xa9 c="\xe2\x80\x83"/>\xc2\xa0<c/>\xe2\x80\x83\n<d>caf\xc3\xa9</d></Data>\n' \
  > "$dir/corpus/seed-utf8"
printf '<?xml-stylesheet href="a.xsl" encoding="ISO-8859-1"?>\n<Data a="caf\xc3\xa9"><b/></Data>\n' \
  > "$dir/corpus/seed-stylesheet"

fuzz_run database_copy_fuzz 8192 2048 "the reader failed on an input kept in $dir/artifacts"
