#!/usr/bin/env bash
# Frames per second and server CPU per frame of tilecast (on the simulated
# capture's moving test picture) and of FreeRDP's own shadow server
# (freerdp-shadow-cli on an Xvfb screen showing the same moving picture),
# each to one `xfreerdp /rfx` client, in one run; prints both and the ratios.
# Frames are the client window's paints, counted through X DAMAGE.
#
# Usage (root): tilecast_bench.sh <build dir> [WIDTHxHEIGHT] [SECONDS]
# Runs in private network and mount namespaces; leaves nothing behind.
set -euo pipefail
build=$(cd "${1:?build dir}" && pwd)
size=${2:-1920x1080}
seconds=${3:-20}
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
echo "$size" > /tmp/dev/tvcapture/size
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
DISPLAY=:72 start /tmp/moving.log "$x11" moving "$width" "$height"

listening() {  # listening <port>
  local hex; hex=$(printf '%04X' "$1")
  grep -q ":$hex 00000000:0000 0A\|:$hex 00000000000000000000000000000000:0000 0A" /proc/net/tcp /proc/net/tcp6
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# measure <name> <server pid> <port>: one client, paints and CPU over the run.
measure() {
  local name=$1 server=$2 port=$3
  DISPLAY=:71 start "/tmp/client-$name.log" xfreerdp /v:127.0.0.1:"$port" /cert:ignore -sec-nla \
    /u:bench /p:bench /rfx /size:"$size" +clipboard
  local client=${pids[-1]} window=""
  wait_for 30 sh -c 'DISPLAY=:71 xdotool search --name FreeRDP' || { echo "tilecast_bench: no $name client window" >&2; cat "/tmp/client-$name.log" >&2; exit 1; }
  window=$(DISPLAY=:71 xdotool search --name FreeRDP | tail -1)
  sleep 3  # connection and first whole frame
  local before after frames
  before=$(cpu_ticks "$server")
  frames=$(DISPLAY=:71 "$x11" paints "$window" "$seconds")
  after=$(cpu_ticks "$server")
  kill "$client"; wait "$client" 2>/dev/null || true
  local hz; hz=$(getconf CLK_TCK)
  awk -v n="$name" -v f="$frames" -v s="$seconds" -v t=$((after - before)) -v hz="$hz" 'BEGIN {
    fps = f / s; cpu = f > 0 ? t * 1000 / hz / f : 0;
    printf "%s: %.1f frames/s, %.2f ms server CPU per frame (%d frames in %d s)\n", n, fps, cpu, f, s }' \
    | tee "/tmp/result-$name"
  [ "$frames" -gt 0 ] || { echo "tilecast_bench: $name delivered no frame" >&2; exit 1; }
}

start /tmp/tilecast.log "$tilecast"
tilecast_pid=${pids[-1]}
wait_for 30 listening 3389 || { echo "tilecast_bench: tilecast does not listen" >&2; cat /tmp/tilecast.log >&2; exit 1; }
measure tilecast "$tilecast_pid" 3389
kill "$tilecast_pid"

DISPLAY=:72 start /tmp/shadow.log freerdp-shadow-cli /port:3390 -auth
shadow_pid=${pids[-1]}
wait_for 30 listening 3390 || { echo "tilecast_bench: the shadow server does not listen" >&2; cat /tmp/shadow.log >&2; exit 1; }
measure shadow "$shadow_pid" 3390

awk '{ gsub(",", ""); fps[$1] = $2; cpu[$1] = $4 } END {
  fr = (fps["shadow:"] > 0) ? fps["tilecast:"] / fps["shadow:"] : 0
  cr = (cpu["shadow:"] > 0) ? cpu["tilecast:"] / cpu["shadow:"] : 0
  printf "size '"$size"': tilecast/shadow frames per second %.2f, CPU per frame %.2f\n", fr, cr }' \
  /tmp/result-tilecast /tmp/result-shadow
