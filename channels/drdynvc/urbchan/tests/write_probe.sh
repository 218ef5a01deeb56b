#!/usr/bin/env bash
# Runs write_probe_plugin in a real xfreerdp against urbdrc_peer, in private
# network and mount namespaces (as root), and checks what the peer received.
# Usage: write_probe.sh <build-dir> <work-dir> [samples (100)]
set -euo pipefail
build=$(cd "$1" && pwd)
work=$2
samples=${3:-100}
tests=$build/channels/drdynvc/urbchan/tests
mkdir -p "$work/addins/freerdp2" "$work/home"
work=$(cd "$work" && pwd)
cp "$tests/liburbchan_write_probe.so" "$work/addins/freerdp2/liburbchan-client.so"
{
  printf '%s\n' open open open open 'created 0' 'created 1' 'created 2' 'created 3' 'send 0 01'
  for _ in $(seq $((samples + 1))); do echo 'expect 3 54'; done
  printf '%s\n' "wait-file $work/go-end" end
} >"$work/script"
openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=peer -days 2 -keyout "$work/key.pem" \
  -out "$work/cert.pem" >/dev/null 2>&1
unshare -n -m bash -s "$tests" "$work" "$samples" <<'INNER'
set -euo pipefail
tests=$1 work=$2 samples=$3
ip link set lo up
mount -t overlay overlay -o ro,lowerdir="$work/addins:/usr/lib/x86_64-linux-gnu" /usr/lib/x86_64-linux-gnu
Xvfb :47 -nolisten tcp -screen 0 640x480x24 >"$work/xvfb.out" 2>&1 & xvfb=$!
"$tests/urbdrc_peer" 33899 "$work/cert.pem" "$work/key.pem" "$work/script" "$work/peer.log" >"$work/peer.out" 2>&1 & peer=$!
for _ in $(seq 100); do [ -e /tmp/.X11-unix/X47 ] && grep -q listening "$work/peer.log" 2>/dev/null && break; sleep 0.1; done
DISPLAY=:47 HOME=$work/home URBPROBE_OUT=$work/probe.out URBPROBE_SAMPLES=$samples xfreerdp /v:127.0.0.1:33899 /cert:ignore /sec:tls \
  /u:user /p:secret /size:320x240 /dvc:urbchan /log-level:ERROR >"$work/client.out" 2>&1 & client=$!
for _ in $(seq 1200); do grep -q '^done' "$work/probe.out" 2>/dev/null && break; sleep 0.1; done
touch "$work/go-end"
wait $peer || true
for _ in $(seq 100); do kill -0 $client 2>/dev/null || break; sleep 0.1; done
kill $client $xvfb 2>/dev/null || true
wait || true
INNER
cat "$work/probe.out" | grep -v '^sample' || true
grep '^sample' "$work/probe.out" | sed 's/^sample [0-9]* //; s/+0x[0-9a-f]*//g' | sort | uniq -c | sort -rn | head -20
# Every overlapping message whole, each thread's in order and all there.
python3 - "$work/peer.log" <<'PY'
import sys
seen = {}
bad = 0
for line in open(sys.argv[1]):
    w = line.split()
    if len(w) != 3 or w[0] != "recv" or not w[2].startswith("50"):
        continue
    b = bytes.fromhex(w[2])
    t, seq = b[1], b[2] | b[3] << 8
    size = 16 + (seq * 397 + t * 131) % 3985
    ok = len(b) == size and all(b[i] == (i * 7 + seq + t) & 0xFF for i in range(4, size))
    ok = ok and int(w[1]) == 2 + t // 2 and seq == seen.get(t, -1) + 1
    bad += not ok
    seen[t] = seq
print("overlap at the peer:", {t: s + 1 for t, s in sorted(seen.items())}, "messages in order;", bad, "bad")
PY
