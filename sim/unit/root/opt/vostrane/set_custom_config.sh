#!/bin/sh
# Sets one custom setting ("audio=0") of a simulated transmitter; it applies
# at the next reboot, as on the appliances, but is kept at once.
log=/var/log/standins.log
mkdir -p "${log%/*}"
printf '%s\n' "$0 $*" >> "$log"
case $1 in
audio=0 | audio=1) echo "$1" > /usr/local/custom_config ;;
*) echo "unknown setting" >&2; exit 1 ;;
esac
