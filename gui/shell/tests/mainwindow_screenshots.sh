#!/usr/bin/env bash
# Photographs the main window on an 800 x 600 X screen (Xvfb), one picture
# per tab and Control page, into <folder>:
#   mainwindow_screenshots.sh <mainwindow_preview> <folder>
set -euo pipefail
preview=$1
folder=$2
mkdir -p "$folder"
rm -f "$folder"/*.png
export QT_QPA_PLATFORM=xcb
# The units draw text at 72 dots per inch (12 points are 12 pixels).
export QT_FONT_DPI=72
# xvfb-run -a can lose the race for a display number to another X server
# starting at the same moment: try again.
for attempt in 1 2 3; do
  if xvfb-run -a -s "-screen 0 800x600x24 -nolisten tcp" "$preview" "$folder" > "$folder/clipped.txt"; then
    break
  fi
  [ "$attempt" -lt 3 ] || exit 1
  sleep 1
done
cat "$folder/clipped.txt"
count=$(ls "$folder"/*.png | wc -l)
echo "$count pictures in $folder"
[ "$count" -eq 12 ]
