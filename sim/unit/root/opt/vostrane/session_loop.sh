#!/bin/sh
# The unit's start-script loop: runs the front end (the command given as
# arguments) for as long as the unit runs. When the front end leaves a launch
# script behind, the loop moves it to "/tmp/prevConnection.sh", runs it (the
# RDP client) and starts the front end again with the client's exit code as
# its fifth argument ("-f<code>"). When the front end ends without one (the
# manager's push killed it, a changed setting closed it), the loop starts it
# again plainly; one that ends within a few seconds of its start is started
# again only after a pause, so that a front end that cannot run does not spin.
QUICK_END_SECONDS=3
PAUSE_SECONDS=5

uptime_seconds() {
    read -r up _ < /proc/uptime
    echo "${up%.*}"
}

code=
while :; do
    started=$(uptime_seconds)
    if [ -n "$code" ]; then
        "$@" session session session "-f$code"
    else
        "$@"
    fi
    if [ -f /tmp/startapp.sh ]; then
        mv /tmp/startapp.sh /tmp/prevConnection.sh
        sh /tmp/prevConnection.sh
        code=$?
        echo "session ended with $code" >> /tmp/session_loop.log
    else
        code=
        if [ $(($(uptime_seconds) - started)) -lt $QUICK_END_SECONDS ]; then
            sleep $PAUSE_SECONDS
        fi
    fi
done
