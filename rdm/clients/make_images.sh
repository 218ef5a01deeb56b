#!/bin/sh
# The pictures of the display session clients, drawn with ImageMagick:
# network-offline.png (a network plug with its cable cut) and test.png
# (colour bars, a grey ramp and a border, 1280x1024).
set -eu
out=$1
convert -size 240x160 xc:'#202a36' \
  -fill '#3c8dd8' -draw 'roundrectangle 30,50 110,110 10,10' \
  -fill '#d8dde4' -draw 'rectangle 110,66 140,74' -draw 'rectangle 110,86 140,94' \
  -stroke '#d8dde4' -strokewidth 8 -draw 'line 0,80 30,80' \
  -stroke '#e04040' -strokewidth 10 -draw 'line 160,40 220,120' -draw 'line 220,40 160,120' \
  "$out/network-offline.png"
convert -size 1280x1024 xc:black \
  -fill white -draw 'rectangle 0,0 182,767' -fill yellow -draw 'rectangle 183,0 365,767' \
  -fill cyan -draw 'rectangle 366,0 548,767' -fill lime -draw 'rectangle 549,0 731,767' \
  -fill magenta -draw 'rectangle 732,0 914,767' -fill red -draw 'rectangle 915,0 1097,767' \
  -fill blue -draw 'rectangle 1098,0 1279,767' \
  \( -size 1024x1280 gradient:white-black -rotate 90 -crop 1280x256+0+0 \) -geometry +0+768 -composite \
  -fill none -stroke white -strokewidth 2 -draw 'rectangle 1,1 1278,1022' \
  "$out/test.png"
