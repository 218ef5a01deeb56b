#!/usr/bin/env bash
# Fuzzes the broker log-on's reading of the web access server's answer
# (gui/dialogs/broker_answer.cpp) with libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer for a bounded time.
# Usage: broker-answer-fuzz.sh <source dir> <build dir> [seconds]
set -euo pipefail
src=${1:?source dir}
build=${2:?build dir}
seconds=${3:-15}

if ! command -v clang++ >/dev/null; then
  echo "broker-answer-fuzz: clang++ not found (package clang)" >&2
  exit 1
fi
dir="$build-fuzz/broker-answer"
mkdir -p "$dir/corpus" "$dir/artifacts"
clang++ -std=c++17 -g -O1 -fPIC -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$src/gui/dialogs" -I"$src/gui/database" $(pkg-config --cflags Qt5Core) \
  "$src/gui/dialogs/broker_answer.cpp" "$src/gui/dialogs/fuzz/broker_answer_fuzz.cpp" \
  $(pkg-config --libs Qt5Core) -o "$dir/broker_answer_fuzz"

printf '<ResourceCollection>\n  Title="Pool 1"\n<Content><![CDATA[full%%20address%%3As%%3Ab%%0D%%0Avideoplaybackmode%%3Ai%%3A1%%0D%%0Aloadbalanceinfo%%3As%%3Atsv%%3A//MS Terminal Services Plugin.1.Pool1%%0D%%0A]]></Content>\n</ResourceCollection>\n' > "$dir/corpus/seed-feed"
printf '<form><input name="DomainUserName"/><input name="UserPass"/></form>\n' > "$dir/corpus/seed-form"

"$dir/broker_answer_fuzz" -max_total_time="$seconds" -rss_limit_mb=1024 -max_len=4096 \
  -artifact_prefix="$dir/artifacts/" -print_final_stats=1 "$dir/corpus" 2>"$dir/fuzz.log" || {
  tail -n 60 "$dir/fuzz.log" >&2
  echo "broker-answer-fuzz: an input kept in $dir/artifacts breaks the answer's reading" >&2
  exit 1
}
