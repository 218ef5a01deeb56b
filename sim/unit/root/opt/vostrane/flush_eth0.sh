#!/bin/sh
# Network restart of a simulated unit: eth0 takes the addressing that
# /usr/local/interfaces names, with the LAN's routes. It works detached from
# the caller, a moment later, since the caller's connection goes with the old
# address.
log=/var/log/standins.log
mkdir -p "${log%/*}"
printf '%s\n' "$0 $*" >> "$log"

setsid /bin/sh -c 'sleep 1; exec /usr/lib/vostsim/eth0_up' flush_eth0 </dev/null >>/tmp/flush_eth0.log 2>&1 &
exit 0
