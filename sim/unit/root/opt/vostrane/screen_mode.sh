#!/bin/sh
# Starts the front end (the command given as arguments) in the unit's GUI
# resolution. On an appliance DirectFB sets the monitor to the mode of
# "/usr/local/directfbrc" when the front end opens the screen; a simulated
# unit's screen is Xvnc, which RandR resizes at once, so the screen takes
# the size of the file's last "mode=<W>x<H>" line first. A size the screen
# cannot take leaves it as it is, with a line on standard error.
mode=$(sed -n 's/^mode=\([0-9][0-9]*x[0-9][0-9]*\)[[:space:]]*$/\1/p' /usr/local/directfbrc 2>/dev/null | tail -n 1)
if [ -n "$mode" ]; then
    current=$(xrandr 2>/dev/null | sed -n 's/.* current \([0-9]*\) x \([0-9]*\),.*/\1x\2/p')
    if [ -z "$current" ]; then
        echo "screen_mode: no screen to set to $mode" >&2
    elif [ "$current" != "$mode" ] && ! xrandr -s "$mode" >/dev/null 2>&1; then
        echo "screen_mode: the screen cannot take $mode; it stays $current" >&2
    fi
fi
exec "$@"
