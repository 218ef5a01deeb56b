#!/usr/bin/env bash
# Photographs the main window on a simulated receiver's 800 x 600 screen, one
# picture per tab and Control page, into <folder>:
#   mainwindow_screenshots.sh <mainwindow_preview> <folder> <simctl> <lan>
# The LAN <lan> is brought up for the pictures and removed afterwards.
set -euo pipefail
preview=$1
folder=$2
simctl=$3
lan=$4
mkdir -p "$folder"
rm -f "$folder"/*.png

trap '"$simctl" lan-down "$lan" >/dev/null 2>&1 || true' EXIT
"$simctl" lan-up "$lan"
"$simctl" unit-up "$lan" rx --kind receiver --no-sshd --screen 800x600
# The units draw text at 72 dots per inch (12 points are 12 pixels).
"$simctl" exec "$lan/rx" --env QT_QPA_PLATFORM=xcb --env QT_FONT_DPI=72 -- \
  "$preview" /tmp/screenshots > "$folder/clipped.txt"
cat "$folder/clipped.txt"
cp "$("$simctl" root "$lan/rx")"/tmp/screenshots/*.png "$folder"/
count=$(ls "$folder"/*.png | wc -l)
echo "$count pictures in $folder"
[ "$count" -eq 12 ]
