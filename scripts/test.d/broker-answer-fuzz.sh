#!/usr/bin/env bash
# Fuzzes the broker log-on's reading of the web access server's answer
# (gui/dialogs/broker_answer.cpp) with libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer for a bounded time.
# Usage: broker-answer-fuzz.sh <source dir> <build dir> [seconds]
set -euo pipefail
source "$(dirname "$0")/../fuzz-runner.sh"
fuzz_setup broker-answer 15 "$@"

fuzz_build broker_answer_fuzz -I"$src/gui/dialogs" -I"$src/gui/database" $(pkg-config --cflags Qt5Core) \
  "$src/gui/dialogs/broker_answer.cpp" "$src/gui/dialogs/fuzz/broker_answer_fuzz.cpp" $(pkg-config --libs Qt5Core)

printf '<ResourceCollection>\n  Title="Pool 1"\n<Content><![CDATA[full%%20address%%3As%%3Ab%%0D%%0Avideoplaybackmode%%3Ai%%3A1%%0D%%0Aloadbalanceinfo%%3As%%3Atsv%%3A//MS Terminal Services Plugin.1.Pool1%%0D%%0A]]></Content>\n</ResourceCollection>\n' > "$dir/corpus/seed-feed"
printf '<form><input name="DomainUserName"/><input name="UserPass"/></form>\n' > "$dir/corpus/seed-form"

fuzz_run broker_answer_fuzz 4096 1024 "an input kept in $dir/artifacts breaks the answer's reading"
