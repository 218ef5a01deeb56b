#!/bin/sh
# Diagnostics of a simulated unit: a transmitter leaves
# /usr/local/diagnosticsTX.enc, any other unit /usr/local/diagnosticsRX.enc.
# The content stands in for the unit's enciphered report.
log=/var/log/standins.log
mkdir -p "${log%/*}"
printf '%s\n' "$0 $*" >> "$log"

mtd=$(sed -n 's/^mtd\([0-9]*\):.*nvironment.*/\1/p' /run/platform/proc/mtd /proc/mtd 2>/dev/null | head -n 1)
model=$(tr '\000' '\n' < "/dev/mtd${mtd:-8}" | grep -a -o 'model=[0-9-]*' | head -n 1)
model=${model#model=}
case $model in
740-011 | 740-014 | 740-015 | 740-021 | 740-024 | 740-025) kind=TX ;;
*) kind=RX ;;
esac
mkdir -p /usr/local
{
    echo "diagnostics of $(hostname) ($kind, model $model)"
    date -u
    ip addr show eth0
} | base64 > "/usr/local/diagnostics$kind.enc.tmp" && mv -f "/usr/local/diagnostics$kind.enc.tmp" "/usr/local/diagnostics$kind.enc"
