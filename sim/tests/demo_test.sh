#!/usr/bin/env bash
# scripts/demo as a user meets it: it refuses at once without root and while
# a demo is up, starts the front end on the management unit's and receivers'
# screens, makes units that carry the appliance's files, prints hints that
# work from any folder, and leaves nothing running when it is stopped during
# bring-up; what a killed run left it removes first when none of its units
# runs, and describes (with how to remove it) when some still do.
# Usage: demo_test.sh <source dir> <LAN name>   (VOST_BUILD_DIR: a built tree)
set -uo pipefail
src=$1 lan=$2
demo=$src/scripts/demo
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
export DEMO_LAN=$lan
trap '"$src/sim/simctl" lan-down "$lan" >/dev/null 2>&1; rm -rf "$tmp"' EXIT
tmp=$(mktemp -d)
cd "$tmp"   # not the source folder: hints must work from anywhere

# Without root: a message at once, nothing built or started.
cp "$demo" "$tmp/demo" && chmod 755 "$tmp" "$tmp/demo"
out=$(setpriv --reuid=65534 --regid=65534 --clear-groups bash "$tmp/demo" 2>&1); status=$?
[ $status -eq 1 ] || fail "non-root: status $status"
grep -q "needs root" <<<"$out" || fail "non-root: $out"

# What a killed run left (a LAN whose units' processes are gone) does not
# stop the next start: the start removes it first (and is stopped below).
"$src/sim/simctl" lan-up "$lan" >/dev/null &&
    "$src/sim/simctl" unit-up "$lan" mgr --kind manager --no-sshd >/dev/null ||
    fail "the leftover LAN could not be made"
# Left half built (units still running, the bring-up never finished): the
# start says what it found and how to remove it, and leaves it as it is.
"$src/sim/simctl" unit-up "$lan" rx1 --kind receiver --no-sshd >/dev/null || fail "the half-built LAN's rx1"
pkill -KILL -f "^vostsim-unit:$lan/rx1( |\$)"
for _ in $(seq 1 3000); do pgrep -f "^vostsim-unit:$lan/rx1( |\$)" >/dev/null || break; sleep 0.01; done
out=$(timeout 20 bash "$demo" </dev/null 2>&1); status=$?
[ $status -eq 1 ] || fail "half built: status $status: $out"
grep -qxF "demo: the LAN $lan is half built: a bring-up that did not finish left it" <<<"$out" &&
    grep -qxF "      units found: mgr (running), rx1 (not running)" <<<"$out" &&
    grep -qxF "      units missing: rx2, tx1, tx2, tx3" <<<"$out" &&
    grep -qxF "      remove it with DEMO_LAN=$lan $(cd "$src" && pwd)/scripts/demo --down, then start the demo again" <<<"$out" ||
    fail "half built: $out"
pgrep -f "^vostsim-unit:$lan/mgr( |\$)" >/dev/null || fail "half built: the start stopped mgr"
# A mark only the leftover holds: a new LAN's file system can get the
# leftover's device number again, so that cannot tell them apart.
touch "/run/vostsim/$lan/leftover"
pkill -KILL -f "^vostsim-unit:$lan/"
for _ in $(seq 1 500); do pgrep -f "^vostsim-unit:$lan/" >/dev/null || break; sleep 0.01; done

# Stopped during bring-up: the LAN is removed.
bash "$demo" </dev/null >"$tmp/interrupted.log" 2>&1 &
pid=$!
# The new LAN's mgr is being made once the leftover's mark is gone.
for _ in $(seq 1 6000); do
    [ -e "/run/vostsim/$lan/units/mgr/unit.json" ] && [ ! -e "/run/vostsim/$lan/leftover" ] && break
    kill -0 $pid 2>/dev/null || break
    sleep 0.01
done
kill -TERM $pid
wait $pid; status=$?
[ $status -eq 143 ] || fail "interrupted: status $status: $(cat "$tmp/interrupted.log")"
[ ! -e "/run/vostsim/$lan" ] || fail "interrupted: LAN left behind"
[ ! -e "/run/netns/vsim-$lan" ] || fail "interrupted: network namespace left behind"
pgrep -f "vostsim-unit:$lan/" >/dev/null && fail "interrupted: unit processes left behind"
grep -q "removing the LAN" "$tmp/interrupted.log" || fail "interrupted: no word: $(cat "$tmp/interrupted.log")"
grep -q "removing what a stopped run left" "$tmp/interrupted.log" ||
    fail "leftover LAN: not removed first: $(cat "$tmp/interrupted.log")"

# A full bring-up, not from a terminal: every unit listed, hints absolute.
out=$(bash "$demo" </dev/null 2>&1); status=$?
[ $status -eq 0 ] || fail "bring-up: status $status: $out"
for unit in mgr rx1 rx2 tx1; do
    grep -Eq "^$unit .*:22 ok \\($unit V" <<<"$out" || fail "bring-up: $unit not listed with its SSH server: $out"
done
# Each unit's screen, served on the host's loopback.
for unit in mgr rx1 rx2 tx1; do
    url=$(sed -n "s|^  $unit  *\(http://127.0.0.1:[0-9]*/vnc.html?autoconnect=true\)$|\1|p" <<<"$out")
    [ -n "$url" ] || { fail "bring-up: no screen address for $unit: $out"; continue; }
    curl -sf -o /dev/null "$url" || fail "bring-up: $unit's screen page $url does not answer"
done
# The front end runs on mgr's screen as on the receivers' (on mgr with its
# own discovery manager, which nothing else on mgr holds), and mgr has no
# simulation address seeded.
sleep 3
for unit in mgr rx1 rx2; do
    "$src/sim/simctl" exec "$lan/$unit" -- pgrep -x vostgui >/dev/null ||
        fail "bring-up: vostgui not running on $unit: $(cat "$("$src/sim/simctl" root "$lan/$unit")/tmp/vostgui.log" 2>&1)"
done
# The first-generation transmitter at the receivers' default connection's
# address serves RDP to them.
grep -Eq "^tx3 .* 192\.168\.1\.22:22 ok \(tx3 V1" <<<"$out" || fail "bring-up: tx3 not listed with its SSH server: $out"
"$src/sim/simctl" exec "$lan/rx1" -- timeout 30 bash -c \
    'until echo -n 2>/dev/null >/dev/tcp/192.168.1.22/3389; do sleep 0.2; done' ||
    fail "bring-up: nothing answers RDP at 192.168.1.22: $(cat "$("$src/sim/simctl" root "$lan/tx3")/tmp/tilecast.log" 2>&1)"
mgr_log=$("$src/sim/simctl" root "$lan/mgr")/tmp/vostgui.log
grep -qi "address already in use" "$mgr_log" 2>/dev/null && fail "bring-up: mgr's discovery manager could not bind: $(cat "$mgr_log")"
"$src/sim/simctl" exec "$lan/mgr" -- test ! -e /usr/local/discovery_simulator.ip ||
    fail "bring-up: mgr has a simulation address file"
hints=$(sed -n '/^Run a command/,$p' <<<"$out")
[ -n "$hints" ] || fail "bring-up: no hints: $out"
# Every path in the hints is absolute and exists (or is a unit's).
for path in $(grep -Eo '(^|[ :])(\.{0,2}/|[a-z]+/)[^ ]*' <<<"$hints" | sed 's/^[ :]//'); do
    case $path in
    /home/user/* | /usr/local/* | /opt/vostrane/* | "$lan"/* | /tmp/mgr.png) ;;  # inside units, a unit name, an output
    /*) [ -e "$path" ] || fail "hint path $path does not exist" ;;
    *) fail "hint path $path is relative" ;;
    esac
done
log_hint=$(sed -n 's/^A daemon.s log: *//p' <<<"$hints")
grep -q "Enter Command" "$log_hint" 2>/dev/null || fail "daemon log hint: $log_hint"

# Every unit as an appliance: ifupdown reads the appliance's interfaces file
# (its address, the LAN's router as gateway); the stick's mount point; the
# manager's restore script; a window manager on each screen.
for unit in mgr rx1 rx2 tx1 tx2; do
    ip=$("$src/sim/simctl" ip "$lan/$unit")
    interfaces=$("$src/sim/simctl" exec "$lan/$unit" -- cat /etc/network/interfaces)
    grep -q "address $ip\$" <<<"$interfaces" && grep -q "gateway 198.18.0.254\$" <<<"$interfaces" ||
        fail "$unit's /etc/network/interfaces: $interfaces"
    "$src/sim/simctl" exec "$lan/$unit" -- test -d /mnt/usb || fail "$unit has no /mnt/usb"
done
"$src/sim/simctl" exec "$lan/mgr" -- test -x /opt/vostrane/Mgr_restore.sh || fail "mgr has no restore script"
for unit in mgr rx1 rx2 tx1; do
    grep -qx managing "$("$src/sim/simctl" root "$lan/$unit")/tmp/screenwm.log" 2>/dev/null ||
        fail "no window manager on $unit's screen"
done
# The stick, inserted and pulled as the hints say; mounted in between as the
# front end mounts it.
insert=$(sed -n 's/^Insert a USB stick: *//p' <<<"$hints")
pull=$(sed -n 's/^Pull the USB stick: *//p' <<<"$hints")
[ -n "$insert" ] && [ -n "$pull" ] || fail "no stick hints: $hints"
$insert || fail "stick hint: $insert"
"$src/sim/simctl" exec "$lan/mgr" -- sh -c 'mount /dev/sda1 /mnt/usb && grep -q " /mnt/usb " /proc/mounts' ||
    fail "the inserted stick does not mount at /mnt/usb"
$pull || fail "stick hint: $pull"
"$src/sim/simctl" exec "$lan/mgr" -- grep -q " /mnt/usb " /proc/mounts && fail "the pulled stick is still mounted"

# The start scripts start a front end again whenever it ends: after the
# manager's push ends it ("killall vostgui"), and after the hint's restart.
for unit in mgr rx2; do
    before=$("$src/sim/simctl" exec "$lan/$unit" -- pgrep -x vostgui)
    "$src/sim/simctl" exec "$lan/$unit" -- /usr/bin/killall vostgui || fail "$unit: killall vostgui"
    "$src/sim/simctl" exec "$lan/$unit" -- timeout 30 sh -c \
        "until pgrep -x vostgui | grep -vqx '$before'; do sleep 0.2; done" ||
        fail "$unit: no front end after killall vostgui"
done
again=$(sed -n 's/^Start a front end again: *//p' <<<"$hints")
"$src/sim/simctl" stop "$lan/rx1" vostgui || fail "stopping rx1's front end"
$again || fail "hint: $again"
"$src/sim/simctl" exec "$lan/rx1" -- timeout 30 sh -c 'until pgrep -x vostgui >/dev/null; do sleep 0.2; done' ||
    fail "the hint started no front end"
"$src/sim/simctl" exec "$lan/rx1" -- pgrep -f /opt/vostrane/session_loop.sh >/dev/null ||
    fail "the hint's front end runs outside the start-script loop"

# A second start while it is up: refused at once, the running LAN untouched.
before=$("$src/sim/simctl" exec "$lan/mgr" -- cat /proc/sys/kernel/random/boot_id; stat -c %i "/run/vostsim/$lan/units/mgr")
out=$(timeout 20 bash "$demo" </dev/null 2>&1); status=$?
[ $status -eq 1 ] || fail "second start: status $status"
grep -q "already up" <<<"$out" || fail "second start: $out"
after=$("$src/sim/simctl" exec "$lan/mgr" -- cat /proc/sys/kernel/random/boot_id; stat -c %i "/run/vostsim/$lan/units/mgr")
[ "$before" = "$after" ] || fail "second start changed the running LAN"

out=$(bash "$demo" --down 2>&1) || fail "--down: $out"
[ ! -e "/run/vostsim/$lan" ] || fail "--down left the LAN"
[ $failures -eq 0 ] && echo PASS
exit $((failures > 0))
