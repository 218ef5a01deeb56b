#!/bin/sh
# Video quality level of a simulated transmitter, 1 to 5 (3 by default).
cat /usr/local/videoQuality 2>/dev/null || echo 3
