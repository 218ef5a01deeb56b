#!/bin/sh
# Network restart of a simulated unit: eth0 takes the static addressing that
# /usr/local/interfaces names ("address", "netmask", "broadcast" and
# "gateway" lines of the eth0 stanza). It works detached from the caller, a
# moment later, since the caller's connection goes with the old address.
log=/var/log/standins.log
mkdir -p "${log%/*}"
printf '%s\n' "$0 $*" >> "$log"

setsid /bin/sh -c '
    sleep 1
    value() {
        sed -n "s/^[[:space:]]*$1[[:space:]][[:space:]]*\([0-9.]*\).*/\1/p" /usr/local/interfaces | head -n 1
    }
    address=$(value address)
    netmask=$(value netmask)
    broadcast=$(value broadcast)
    gateway=$(value gateway)
    [ -n "$address" ] && [ -n "$netmask" ] || exit 1
    ip addr flush dev eth0
    ip addr add "$address/$netmask" ${broadcast:+broadcast "$broadcast"} dev eth0
    ip link set eth0 up
    ip route add 224.0.0.0/4 dev eth0
    if [ -n "$gateway" ] && [ "$gateway" != 0.0.0.0 ]; then
        ip route add default via "$gateway" dev eth0 2>/dev/null
    fi
' flush_eth0 </dev/null >>/tmp/flush_eth0.log 2>&1 &
exit 0
