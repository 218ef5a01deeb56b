#!/usr/bin/env bash
# The long road a person walks on the demo's units, through their screens:
# rx2 taken under management from mgr (its front end comes back with the
# pushed database, which knows the manager's address), moved with Edit device,
# Network (it still connects to tx3 and shows tx3's picture), the session
# ended by the person (the front end comes back with the same user), settings
# exported and imported on mgr (mgr reboots and its front end comes back).
# Then two minutes of watching: every front end up, the moved receiver Online
# on mgr's Devices table all along.
# Usage: long_road_test.sh <source dir> <LAN name> <screenshot dir>
#        (VOST_BUILD_DIR: a built tree)
set -uo pipefail
src=$1 lan=$2 shots=$3
simctl=$src/sim/simctl
pixels=$src/tests/e2e/screen_pixels.py
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
die() { echo "FAIL: $*"; exit 1; }
export DEMO_LAN=$lan
trap '"$simctl" lan-down "$lan" >/dev/null 2>&1' EXIT
mkdir -p "$shots" && rm -f "$shots"/long-road-*

# What a command on a unit's screen may use besides xdotool: `settled` waits
# until the screen has stopped changing (two pictures alike), `click X Y`
# clicks and waits until the screen has changed and settled again, so the
# next click lands on what this one opened, `appears NAME` waits for a window
# whose name matches, `runs CLASS` for one of that class, `closes NAME` until
# none matches. Each says what it waits for before it waits.
screen_helpers='
waiting() { echo "waiting for $*"; }
pic() { import -window root -depth 8 ppm:- 2>/dev/null | md5sum; }
settled() {
    waiting "the screen to settle"; p=; a=$(pic)
    while sleep 0.3; b=$(pic); [ "$b" != "$a" ] && [ "$b" != "$p" ]; do p=$a; a=$b; done
}
click() {
    c=$(pic); xdotool mousemove "$1" "$2" click 1
    waiting "the screen to change after a click at $1,$2"; while [ "$(pic)" = "$c" ]; do sleep 0.2; done; settled
}
# xdotool ends at the first X error, as when a window it looks at closes
# meanwhile: a search that failed is made once more before it counts.
visible() { xdotool search --onlyvisible "$@" >/dev/null 2>&1 || xdotool search --onlyvisible "$@" >/dev/null 2>&1; }
appears() { waiting "a window named \"$1\""; until visible --name "$1"; do sleep 0.2; done; }
runs() { waiting "a window of class \"$1\""; until visible --class "$1"; do sleep 0.2; done; }
closes() { waiting "the window named \"$1\" to close"; while visible --name "$1"; do sleep 0.2; done; }
'
# A command on a unit's screen (xdotool and the like), bounded. Its output
# is kept in `said`; when it fails, `why` says how and what it was waiting
# for then.
said= why=
on() {
    local unit=$1 bound=$2 status
    shift 2
    said=$("$simctl" exec "$lan/$unit" -- timeout "$bound" sh -c "$screen_helpers$1" 2>&1)
    status=$?
    [ $status -ne 0 ] || return 0
    if [ $status -eq 124 ]; then why="nothing within $bound s"; else why="status $status"; fi
    [ -z "$said" ] || why="$why; last: $(printf '%s\n' "$said" | tail -n 1)"
    return $status
}
shot() { "$simctl" screenshot "$lan/$1" "$shots/long-road-$1-$2.png"; }
window() { on "$1" 60 "appears '$2'"; }
frontend() { "$simctl" exec "$lan/$1" -- pgrep -x vostgui; }
# Waits until the unit runs a front end other than the one given.
new_frontend() { on "$1" "$3" "waiting 'a front end other than $2'; until p=\$(pgrep -x vostgui) && [ \"\$p\" != '$2' ]; do sleep 0.2; done"; }
picture() { "$simctl" exec "$lan/$1" -- import -window root ${2:+-crop "$2"} -depth 8 ppm:- 2>/dev/null; }
# The first row of mgr's expanded Devices table holds a green mark: its
# Status cell's Online icon (nothing else in the row is green).
online() { picture mgr 546x14+205+153 | python3 "$pixels" green 2>/dev/null; }

bash "$src/scripts/demo" </dev/null >"$shots/long-road-demo.log" 2>&1 ||
    die "the demo did not come up: $(tail -n 5 "$shots/long-road-demo.log")"
mgr=$("$simctl" root "$lan/mgr")
rx2=$("$simctl" root "$lan/rx2")
# What tx3's host shows: four bars, which the receiver's screen must show.
python3 -c '
import sys
row = b"".join(bytes(c) * 200 for c in ((255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255)))
sys.stdout.buffer.write(b"P6 800 600 255\n" + row * 600)' >"$("$simctl" root "$lan/tx3")/dev/tvcapture/picture"

# 1. Devices, Expand, Discover on mgr; rx2's row picked by typing its MAC
# (the table's own search), Manage, a name, Save.
on mgr 60 'runs vostgui && settled &&
    click 490 127 && click 204 217' ||
    die "mgr: no Devices tab ($why)"
rx2_mac=$("$simctl" exec "$lan/rx2" -- cat /sys/class/net/eth0/address)
before=$(frontend rx2)
on mgr 60 "xdotool mousemove 104 142 click 1 && appears '^Discovery\$' &&
    closes '^Discovery\$' && settled &&
    click 250 150 && xdotool type '$rx2_mac' && settled && xdotool mousemove 104 226 click 1 &&
    appears '^Add New Device\$'" ||
    die "mgr: rx2 was not discovered ($why): $(shot mgr discovery)"
on mgr 60 "xdotool mousemove 438 320 click 1 type desk-2; xdotool mousemove 441 351 click 1" &&
    window mgr '^Manage Device$' || die "mgr: no answer to Manage ($why): $(shot mgr manage)"
shot mgr managed
# The box takes Return once it has the keyboard; one still open after a few
# seconds is answered with a click on its OK.
on mgr 60 "xdotool key Return; n=0; while visible --name '^Manage Device\$'; do
        n=\$((n + 1)); [ \$n -lt 15 ] || xdotool mousemove 432 269 click 1; sleep 0.4; done &&
    settled && xdotool mousemove 104 462 click 1" || die "mgr: the box that answers Manage did not close ($why)"
# The push ended rx2's front end; the start scripts started it again, with
# the pushed database, which holds the manager's own address: a managed
# receiver asks for a log-on.
new_frontend rx2 "$before" 60 || fail "rx2's front end did not come back after the push ($why)"
grep -Eq '<Mgmt [^>]*IP_address="198\.18\.0\.11"' "$rx2/mnt/perm/VostDataA.xml" ||
    fail "rx2's database does not name the manager's address: $(grep -o '<Mgmt [^>]*>' "$rx2/mnt/perm/VostDataA.xml")"
on rx2 60 'runs vostgui && settled' || fail "rx2 shows no front end ($why)"
shot rx2 pushed
on rx2 30 'click 390 202 && xdotool type admin && click 390 271 && click 400 127'
shot rx2 information
on rx2 10 'click 160 127'

# 2. Edit device, Network: rx2 moves to 198.18.0.40. The address field
# takes the keys that follow the click on it (X delivers them in order), with
# no wait on the screen, where its caret blinks.
on mgr 60 'click 680 160 && xdotool mousemove 104 226 click 1 && appears "^Device Information\$" && settled &&
    click 484 419 && xdotool mousemove 430 90 click 1 key ctrl+a type 198.18.0.40' ||
    die "mgr: no Network page in rx2's Device Information ($why): $(shot mgr network)"
# Apply: the front end moves the unit over SSH (the new settings, the unit
# looked for at its new address, its database pushed there), each step under
# a bound of its own, and ends in a box: the success box, or one that names
# the failure. A slow machine only makes the box come later.
on mgr 300 'xdotool mousemove 442 469 click 1 && waiting "the box that ends the move" &&
    until for w in $(xdotool search --onlyvisible --name .); do xdotool getwindowname "$w"; done |
        grep -x -E "Device network settings\\.?|Device Network|Error|Restricted Action|Access Denied"; do
        sleep 0.5; done' ||
    die "mgr: moving rx2 did not end ($why): $(grep VostThr: "$mgr/tmp/vostgui.log" | tail -n 3 | tr '\n' ' ')$(shot mgr network)"
box=$(printf '%s\n' "$said" | tail -n 1)
[ "$box" = "Device network settings." ] ||
    die "mgr: moving rx2 ended in the box \"$box\": $(grep VostThr: "$mgr/tmp/vostgui.log" | tail -n 3 | tr '\n' ' ')$(shot mgr network)"
shot mgr moved
on mgr 20 'xdotool key Return && settled && click 338 469 && xdotool mousemove 390 469 click 1'
on rx2 30 'until ip -4 -o addr show eth0 | grep -q "inet 198\.18\.0\.40/"; do sleep 0.2; done' ||
    fail "rx2 did not move ($why): $("$simctl" exec "$lan/rx2" -- ip -4 -o addr show eth0)"

# 3. Connect on the moved receiver: tx3's picture on its screen.
on rx2 60 'xdotool mousemove 476 408 click 1 && appears "^FreeRDP: "' ||
    fail "rx2 did not connect to tx3 ($why): $(tail -n 5 "$rx2/tmp/vostgui.log")"
deadline=$((SECONDS + 30))
until picture rx2 | python3 "$pixels" bars 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || { fail "rx2's screen does not show tx3's picture"; break; }
    sleep 0.5
done
shot rx2 in-session

# 4. The person ends the session; the front end comes back with the same
# user, asking nobody to log on.
logons=$(grep -c "Login dialog" "$rx2/tmp/vostgui.log")
before=$(frontend rx2)
# The hot key (PrintScrn, as rx2's connection has none of its own).
"$simctl" exec "$lan/rx2" -- xdotool key Print || fail "pressing the hot key"
on rx2 30 'until [ -s /tmp/session_loop.log ]; do sleep 0.2; done' || fail "the session did not end ($why)"
[ "$(cat "$rx2/tmp/session_loop.log")" = "session ended with 11" ] || fail "session: $(cat "$rx2/tmp/session_loop.log")"
new_frontend rx2 "$before" 30 && on rx2 30 'runs vostgui' ||
    fail "rx2's front end did not come back after the session ($why)"
# A log-on box would come as the front end starts: watched for a while, none may.
on rx2 10 "until [ \$(grep -c 'Login dialog' /tmp/vostgui.log) -gt $logons ]; do sleep 0.2; done" &&
    fail "the front end asked for a log-on after the session"
shot rx2 after-session

# 5. Export and import on mgr: Control, System; the import reboots mgr, and
# its front end comes back.
"$simctl" stick-insert "$lan/mgr" || die "no stick"
on mgr 60 'click 157 52 && click 192 290 && xdotool mousemove 595 333 click 1 &&
    appears "^Save As\$" && settled && xdotool mousemove 452 416 click 1 &&
    appears "^Information\$" && settled && xdotool key Return' ||
    die "mgr: export failed ($why): $(shot mgr export)"
on mgr 60 'closes "^Information\$" && settled &&
    xdotool mousemove 595 372 click 1 &&
    appears "^File Import\$" && settled && xdotool mousemove 452 416 click 1 &&
    appears "^Import\$" && settled && xdotool mousemove 457 274 click 1 &&
    appears "^Information\$"' ||
    die "mgr: import failed ($why): $(shot mgr import)"
shot mgr imported
before=$(frontend mgr)
on mgr 10 'xdotool key Return'
on mgr 60 'until grep -q reboot /var/log/standins.log 2>/dev/null; do sleep 0.2; done' || fail "mgr did not reboot ($why)"
new_frontend mgr "$before" 90 && on mgr 60 'runs vostgui && settled' ||
    die "mgr's front end did not come back after the reboot ($why)"
shot mgr rebooted

# 6. Two minutes of watching: front ends up on mgr, rx1 and rx2, and on mgr's
# Devices table the moved receiver Online (its status cell's green mark).
on mgr 20 'click 490 127 && click 204 217'
deadline=$((SECONDS + 60))
until online; do
    [ $SECONDS -lt $deadline ] || { shot mgr not-online; die "the moved receiver is not Online on mgr"; }
    sleep 1
done
end=$((SECONDS + 120))
while [ $SECONDS -lt $end ]; do
    for unit in mgr rx1 rx2; do
        frontend "$unit" >/dev/null || fail "no front end on $unit at $((SECONDS - end + 120)) s"
    done
    online || { fail "the moved receiver went off Online at $((SECONDS - end + 120)) s: $(shot mgr relapse)"; break; }
    sleep 5
done
shot mgr watched
shot rx2 watched

[ $failures -eq 0 ] && echo PASS
exit $((failures > 0))
