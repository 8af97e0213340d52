#!/bin/sh
# Draws the application's icon (a screen with a play mark on a blue tile) and its hicolor sizes.
# The PNGs are checked in; run this again after changing the drawing.
set -e
cd "$(dirname "$0")"
convert -size 256x256 xc:none -fill '#1f6feb' -draw 'roundrectangle 8,8 247,247 56,56' \
    -fill none -stroke white -strokewidth 16 -draw 'roundrectangle 44,64 211,171 12,12' \
    -stroke none -fill white -draw 'roundrectangle 100,184 155,197 7,7' \
    -draw 'polygon 116,98 152,118 116,138' PNG32:tovimar-desktop-256.png
for size in 16 24 32 48 64 128; do
    convert tovimar-desktop-256.png -resize "${size}x${size}" "PNG32:tovimar-desktop-$size.png"
done
