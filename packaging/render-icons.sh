#!/usr/bin/env bash
# Renders packaging/icons/quorvel.svg to the PNG sizes the icon theme looks for, into
# packaging/icons/NxN/quorvel.png. Run it after changing the SVG and commit the PNGs:
# the build installs them as they are and so does not need librsvg.
# Needs rsvg-convert (Debian package librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")/icons"
for size in 16 32 48 64 128 256; do
  mkdir -p "${size}x${size}"
  rsvg-convert --width "$size" --height "$size" --format png quorvel.svg \
    --output "${size}x${size}/quorvel.png"
done
