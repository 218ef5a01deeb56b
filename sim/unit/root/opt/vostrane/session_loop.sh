#!/bin/sh
# The receiver's start-script loop: runs the front end (the command given as
# arguments), and while it leaves a launch script behind, moves that script
# to "/tmp/prevConnection.sh", runs it (the RDP client), and starts the front
# end again with the client's exit code as its fifth argument ("-f<code>").
# Ends when the front end exits without a launch script.
"$@"
while [ -f /tmp/startapp.sh ]; do
    mv /tmp/startapp.sh /tmp/prevConnection.sh
    sh /tmp/prevConnection.sh
    code=$?
    echo "session ended with $code" >> /tmp/session_loop.log
    "$@" session session session "-f$code"
done
