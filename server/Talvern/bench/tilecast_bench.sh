#!/usr/bin/env bash
# Frames per second and server CPU per frame of tilecast (on the simulated
# capture's moving test picture) and of FreeRDP's own shadow server
# (freerdp-shadow-cli on an Xvfb screen showing the same moving picture),
# each to one `xfreerdp /rfx` client, in one run; prints both and the ratios,
# for each of RUNS rounds (the two servers take turns going first) and their
# median. Frames are the client window's paints, counted through X DAMAGE.
#
# tilecast's own CPU leaves out its simulated capture's thread, which stands
# in for the board's capture FPGA; that thread's CPU is shown apart, beside
# the whole process. Of tilecast's own CPU the share of the connection's
# threads is shown (the connection thread composes each frame and has
# FreeRDP's RemoteFX encoder encode it; the encoder's pool of worker threads
# carries the connection thread's name) and the share of its writer threads
# (the writing of each frame to the client: TLS, and what FreeRDP's update
# layer does). The
# shadow server's CPU is its whole process (it has no hardware: its capture
# of the X screen is its own work). Bytes per frame are what the client's
# TCP end acknowledged over the run. The load average is shown before and
# after, since the machine may be shared.
#
# With CONTENT "busy" both show noise instead, a new picture 5 times a second
# (every tile changes and compresses badly, as video does); with "natural" a
# photograph-like picture scrolling 10 times a second; with "window" a third
# of the screen changing: a window-sized region (half the width, two thirds
# of the height) moving 10 times a second over a still picture.
#
# Usage (root): tilecast_bench.sh <build dir> [WIDTHxHEIGHT] [SECONDS] [RUNS] [moving|busy|natural|window]
# Runs in private network and mount namespaces; leaves nothing behind.
set -euo pipefail
build=$(cd "${1:?build dir}" && pwd)
size=${2:-1920x1080}
seconds=${3:-20}
runs=${4:-1}
content=${5:-moving}
case $content in moving|busy|natural|window) ;; *) echo "tilecast_bench: content is moving, busy, natural or window" >&2; exit 2 ;; esac
width=${size%x*} height=${size#*x}

if [ -z "${TILECAST_BENCH_INSIDE:-}" ]; then
  TILECAST_BENCH_INSIDE=1 exec unshare --net --mount --fork --kill-child --propagation private "$0" "$@"
fi

tilecast=$build/server/Talvern/tilecast
x11=$build/server/Talvern/bench/rdp_bench_x11
hidg=$build/platform/hidg/hidg-sim
for program in "$tilecast" "$x11" "$hidg" "$(command -v freerdp-shadow-cli)" "$(command -v xfreerdp)"; do
  [ -x "$program" ] || { echo "tilecast_bench: missing $program" >&2; exit 1; }
done

ip link set lo up
# A private /tmp; a build tree under /tmp is held open across the mount and
# shown again at its path, since the programs are run from it.
exec {build_fd}<"$build"
mount -t tmpfs -o mode=1777 tmpfs /tmp
if [[ $build == /tmp/* ]]; then
  mkdir -p "$build"
  mount --no-canonicalize --bind "/proc/self/fd/$build_fd" "$build"
fi
exec {build_fd}<&-
export HOME=/tmp/home XDG_CONFIG_HOME=/tmp/home/.config
mkdir -p "$XDG_CONFIG_HOME/freerdp/server"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
start() {  # start <log> <program> [args...]: background, PID recorded
  local log=$1; shift
  "$@" >"$log" 2>&1 &
  pids+=($!)
}
wait_for() {  # wait_for <seconds> <command...>
  local limit=$(( $(date +%s) + $1 )); shift
  until "$@" >/dev/null 2>&1; do
    [ "$(date +%s)" -lt "$limit" ] || return 1
    sleep 0.2
  done
}

# The transmitter's world: its /dev with the HID gadget nodes and the
# simulated capture showing the moving test picture at the size asked.
mkdir -p /tmp/dev/pts /tmp/dev/shm
for node in null zero random urandom tty; do
  touch /tmp/dev/$node && mount --bind /dev/$node /tmp/dev/$node
done
mknod /tmp/dev/fuse c 10 229
mkdir /tmp/dev/tvcapture
[ "$content" != moving ] || echo "$size" > /tmp/dev/tvcapture/size
mount --bind /tmp/dev /dev
start /tmp/hidg.log "$hidg" --root /tmp/hidg --log /tmp/hidg-reports.log --link hidg0=/dev/hidg0 --link hidg1=/dev/hidg1
wait_for 30 test -e /tmp/hidg/hidg1.tap || { echo "tilecast_bench: hidg-sim did not start" >&2; cat /tmp/hidg.log >&2; exit 1; }
keys=$XDG_CONFIG_HOME/freerdp/server
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$keys/server.key" -out "$keys/server.crt" \
  -days 2 -subj /CN=bench >/dev/null 2>&1
cp "$keys/server.key" "$keys/rdp.key"

# The client's screen, and the shadow server's screen with the picture.
# One after the other: two X servers starting together race to create
# /tmp/.X11-unix.
start_xvfb() {  # start_xvfb <display number> <WxHxD> <what>
  local log=/tmp/xvfb-$1.log
  start "$log" Xvfb ":$1" -screen 0 "$2" -nolisten tcp
  wait_for 30 test -S "/tmp/.X11-unix/X$1" \
    || { echo "tilecast_bench: the $3 Xvfb did not start" >&2; cat "$log" >&2; exit 1; }
}
start_xvfb 71 "$((width + 64))x$((height + 64))x24" "client's"
start_xvfb 72 "${size}x24" "server's"
if [ "$content" != moving ]; then
  picture=$content
  [ "$content" != busy ] || picture=noise
  DISPLAY=:72 start /tmp/content.log "$x11" "$picture" "$width" "$height" /tmp/dev/tvcapture/picture
  wait_for 30 test -e /tmp/dev/tvcapture/picture || { echo "tilecast_bench: no $content picture" >&2; exit 1; }
else
  DISPLAY=:72 start /tmp/content.log "$x11" moving "$width" "$height"
fi

listening() {  # listening <port>
  local hex; hex=$(printf '%04X' "$1")
  grep -q ":$hex 00000000:0000 0A\|:$hex 00000000000000000000000000000000:0000 0A" /proc/net/tcp /proc/net/tcp6
}

# cpu_ticks <pid>: "<whole process> <simulated capture thread> <writer
# threads> <connection threads>" in clock ticks; the process's count keeps
# its ended threads' time. All read in one pass, so that the process's
# figure and its threads' are taken at nearly the same moment.
cpu_ticks() {
  cat "/proc/$1/stat" /proc/"$1"/task/*/stat 2>/dev/null | awk '
    { ticks = $14 + $15 }
    NR == 1 { whole = ticks; next }
    $2 == "(tvcapture-sim)" { capture += ticks }
    $2 == "(tv-writer)" { writers += ticks }
    $2 == "(tv-connection)" { connection += ticks }
    END { printf "%d %d %d %d\n", whole, capture, writers, connection }'
}

# acked <port>: the bytes the clients of the server on <port> acknowledged.
acked() {
  ss -tinH state established "( sport = :$1 )" | grep -o 'bytes_acked:[0-9]*' | cut -d: -f2 |
    awk '{ n += $1 } END { printf "%d\n", n }'
}

# measure <name> <server pid> <port> <run>: one client, paints and CPU over
# the run, into /tmp/result-<name>-<run> as "fps own-ms capture-ms
# writer-ms bytes-per-frame connection-ms".
measure() {
  local name=$1 server=$2 port=$3 run=$4
  DISPLAY=:71 start "/tmp/client-$name.log" xfreerdp /v:127.0.0.1:"$port" /cert:ignore -sec-nla \
    /u:bench /p:bench /rfx /size:"$size" +clipboard
  local client=${pids[-1]} window=""
  wait_for 30 sh -c 'DISPLAY=:71 xdotool search --name FreeRDP' || { echo "tilecast_bench: no $name client window" >&2; cat "/tmp/client-$name.log" >&2; exit 1; }
  window=$(DISPLAY=:71 xdotool search --name FreeRDP | tail -1)
  sleep 3  # connection and first whole frame
  local before after frames sent_before sent_after
  sent_before=$(acked "$port")
  before=$(cpu_ticks "$server")
  frames=$(DISPLAY=:71 "$x11" paints "$window" "$seconds")
  after=$(cpu_ticks "$server")
  sent_after=$(acked "$port")
  kill "$client"; wait "$client" 2>/dev/null || true
  wait_for 30 sh -c '! DISPLAY=:71 xdotool search --name FreeRDP' || true
  local hz; hz=$(getconf CLK_TCK)
  awk -v n="$name" -v f="$frames" -v s="$seconds" -v b="$before" -v a="$after" -v hz="$hz" \
    -v sent=$((sent_after - sent_before)) 'BEGIN {
    split(b, b1, " "); split(a, a1, " ")
    whole = a1[1] - b1[1]; capture = a1[2] - b1[2]; writers = a1[3] - b1[3]; connection = a1[4] - b1[4]
    fps = f / s; ms = f > 0 ? 1000 / hz / f : 0
    own = (whole - capture) * ms
    per = f > 0 ? sent / f : 0
    extra = n == "tilecast" ? sprintf("; of it connection threads %.2f ms, writers %.2f ms; simulated capture %.2f ms apart, whole process %.2f ms", connection * ms, writers * ms, capture * ms, whole * ms) : ""
    printf "%s: %.1f frames/s, %.2f ms server CPU per frame, %d bytes per frame (%d frames in %d s%s)\n", n, fps, own, per, f, s, extra > "/dev/stderr"
    printf "%f %f %f %f %f %f\n", fps, own, capture * ms, writers * ms, per, connection * ms }' > "/tmp/result-$name-$run"
  [ "$frames" -gt 0 ] || { echo "tilecast_bench: $name delivered no frame" >&2; exit 1; }
}

run_tilecast() {  # run_tilecast <run>
  start "/tmp/tilecast-$1.log" "$tilecast"
  local pid=${pids[-1]}
  wait_for 30 listening 3389 || { echo "tilecast_bench: tilecast does not listen" >&2; cat "/tmp/tilecast-$1.log" >&2; exit 1; }
  measure tilecast "$pid" 3389 "$1"
  kill "$pid"; wait "$pid" 2>/dev/null || true
}

run_shadow() {  # run_shadow <run>
  DISPLAY=:72 start "/tmp/shadow-$1.log" freerdp-shadow-cli /port:3390 -auth
  local pid=${pids[-1]}
  wait_for 30 listening 3390 || { echo "tilecast_bench: the shadow server does not listen" >&2; cat "/tmp/shadow-$1.log" >&2; exit 1; }
  measure shadow "$pid" 3390 "$1"
  kill "$pid"; wait "$pid" 2>/dev/null || true
}

# median <column> [format]: of the runs' figures in /tmp/ratios
median() {
  cut -d' ' -f"$1" /tmp/ratios | sort -g |
    awk -v f="${2:-%.2f}" '{ v[NR] = $1 } END { printf f, NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) on $(getconf _NPROCESSORS_ONLN) processors (the bench's: $(nproc))" >&2
for run in $(seq "$runs"); do
  if [ $((run % 2)) -eq 1 ]; then run_tilecast "$run"; run_shadow "$run"; else run_shadow "$run"; run_tilecast "$run"; fi
  paste -d' ' "/tmp/result-tilecast-$run" "/tmp/result-shadow-$run" | awk '{
    printf "%f %f %f %f %f %f %f %f\n", ($7 > 0 ? $1 / $7 : 0), ($8 > 0 ? $2 / $8 : 0), ($8 > 0 ? ($2 + $3) / $8 : 0),
      $4, $5, $11, ($2 > 0 ? 100 * $6 / $2 : 0), ($2 > 0 ? 100 * $4 / $2 : 0) }' >> /tmp/ratios
  tail -1 /tmp/ratios | awk -v r="$run" '{
    printf "run %d: frames per second %.2f, CPU per frame %.2f (whole process %.2f); tilecast writers %.2f ms a frame; bytes per frame %d beside %d; of tilecast'"'"'s own CPU connection threads %.1f%%, writers %.1f%%\n", r, $1, $2, $3, $4, $5, $6, $7, $8 }' >&2
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
echo "size $size, $content content: tilecast/shadow frames per second $(median 1), CPU per frame $(median 2)" \
  "(whole process $(median 3)); tilecast writers $(median 4) ms a frame; bytes per frame $(median 5 %d) beside" \
  "$(median 6 %d); of tilecast's own CPU connection threads $(median 7 %.1f)%, writers $(median 8 %.1f)%;" \
  "median of $runs run(s)"
