#!/usr/bin/env bash
# Renders the committed PNGs from the SVG sources (Qt's SVG module is not a
# dependency, so Qt only ever loads the PNGs). Run after editing an SVG.
set -euo pipefail
cd "$(dirname "$0")/icons"
for size in 16 24 32 48 64 128 256; do
  convert -background none -density $((72 * size / 256 * 4)) vavavediza.svg \
    -resize "${size}x${size}" -depth 8 "vavavediza_${size}.png"
done
for name in log_hidden log_shown; do
  convert -background none -density 288 "$name.svg" -resize 16x16 -depth 8 "$name.png"
done
