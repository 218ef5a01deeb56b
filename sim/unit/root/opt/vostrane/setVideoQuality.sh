#!/bin/sh
# Sets the video quality level of a simulated transmitter (1 to 5).
log=/var/log/standins.log
mkdir -p "${log%/*}"
printf '%s\n' "$0 $*" >> "$log"
case $1 in
[1-5]) echo "$1" > /usr/local/videoQuality ;;
*) echo "bad level" >&2; exit 1 ;;
esac
