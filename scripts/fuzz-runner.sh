# The one runner of the libFuzzer checks in scripts/test.d, sourced by each:
#
#   source "$(dirname "$0")/../fuzz-runner.sh"
#   fuzz_setup <name> <default seconds> "$@"   # "$@": <source dir> <build dir> [seconds]
#   fuzz_build <program> <include flags, sources, libraries...>
#   ...seeds into "$dir/corpus"...
#   fuzz_run <program> <max input bytes> <memory limit MB> "<what failed> on an input kept in $dir/artifacts"
#
# fuzz_setup sets src (absolute), build, seconds and dir ("<build dir>-fuzz/<name>",
# with corpus/ and artifacts/ in it). Each program is built with Debian's clang
# under AddressSanitizer and UndefinedBehaviorSanitizer, and runs for a bounded
# time; a failure keeps its input and shows the end of the fuzzer's log.

fuzz_sanitizers=(-g -O1 -fPIC -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)

fuzz_setup() {
  fuzz_name=${1:?check name}
  src=$(cd "${3:?source dir}" && pwd)
  build=${4:?build dir}
  seconds=${5:-${2:?default seconds}}
  if ! command -v clang++ >/dev/null; then
    echo "$fuzz_name-fuzz: clang++ not found (package clang)" >&2
    exit 1
  fi
  dir="$build-fuzz/$fuzz_name"
  mkdir -p "$dir/corpus" "$dir/artifacts"
}

fuzz_build() {
  local program=$1
  shift
  clang++ -std=c++17 "${fuzz_sanitizers[@]}" "$@" -o "$dir/$program"
}

fuzz_run() {
  local program=$1 max_len=$2 rss_mb=$3 failure=$4
  "$dir/$program" -max_total_time="$seconds" -rss_limit_mb="$rss_mb" -max_len="$max_len" \
    -artifact_prefix="$dir/artifacts/" -print_final_stats=1 "$dir/corpus" 2>"$dir/fuzz.log" || {
    tail -n 60 "$dir/fuzz.log" >&2
    echo "$fuzz_name-fuzz: $failure" >&2
    exit 1
  }
  local runs
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/fuzz.log" | grep -o '[0-9]*$' || echo '?')
  echo "$fuzz_name-fuzz: $runs inputs in ${seconds}s, no failure"
}
