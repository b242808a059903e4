#!/bin/sh
# Renders the program's icon, data/icons/melvra.svg, to the PNG sizes of
# data/icons/hicolor/, which an installation puts in the icon theme's folders.
# Run it after a change of the drawing and commit what it wrote; it needs
# rsvg-convert (librsvg2-bin).
set -eu
cd "$(dirname "$0")/../data/icons"
for size in 16 24 32 48 64 128 256 512; do
  mkdir -p "hicolor/${size}x${size}/apps"
  rsvg-convert --width "$size" --height "$size" --output "hicolor/${size}x${size}/apps/melvra.png" melvra.svg
done
