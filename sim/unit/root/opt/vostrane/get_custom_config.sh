#!/bin/sh
# Custom settings of a simulated transmitter, one "name=value" a line
# ("audio=1" by default).
cat /usr/local/custom_config 2>/dev/null || echo audio=1
