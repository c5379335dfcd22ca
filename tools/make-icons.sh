#!/bin/sh
# Draws the program's icon: a thermometer beside a water droplet on a blue rounded square.
# Writes assets/hygrowart_icon.png (256 × 256), assets/hygrowart.ico (16, 24, 32, 48, 64, 256) and
# assets/icons/hygrowart-SIZE.png, the smaller sizes of the desktop's icon theme (16 to 128).
# Needs ImageMagick (package imagemagick). Run from anywhere: sh tools/make-icons.sh
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The small sizes get thicker shapes and no scale marks, so they stay readable at 16 pixels.
draw() { # $1 size, $2 detailed (1) or simple (0)
    if [ "$2" = 1 ]; then
        marks='<path d="M126 60h14M126 84h10M126 108h14M126 132h10" stroke="#9fd3f0" stroke-width="6" stroke-linecap="round"/>'
        tube='<rect x="66" y="30" width="52" height="150" rx="26" fill="#ffffff" stroke="none"/><circle cx="92" cy="186" r="42" fill="#ffffff" stroke="none"/>'
        mercury='<rect x="81" y="84" width="22" height="110" rx="11" fill="#e53935" stroke="none"/><circle cx="92" cy="186" r="29" fill="#e53935" stroke="none"/>'
    else
        marks=''
        tube='<rect x="56" y="22" width="72" height="160" rx="36" fill="#ffffff" stroke="none"/><circle cx="92" cy="186" r="52" fill="#ffffff" stroke="none"/>'
        mercury='<rect x="76" y="70" width="32" height="120" rx="16" fill="#e53935" stroke="none"/><circle cx="92" cy="186" r="36" fill="#e53935" stroke="none"/>'
    fi
    cat > "$work/icon.svg" <<SVG
<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 256 256">
  <rect x="4" y="4" width="248" height="248" rx="56" ry="56" fill="#0d6ea8" stroke="none"/>
  $tube
  $mercury
  $marks
  <path d="M190 92 C 190 92, 236 146, 236 178 C 236 204, 215 224, 190 224 C 165 224, 144 204, 144 178 C 144 146, 190 92, 190 92 Z" fill="#4fc3f7" stroke="#ffffff" stroke-width="8"/>
  <ellipse cx="172" cy="182" rx="9" ry="15" fill="#e1f5fe" stroke="none"/>
</svg>
SVG
    convert -background none -density 288 "$work/icon.svg" -resize "$1x$1" -strip "PNG32:$work/icon-$1.png"
}

for size in 16 24 32; do draw "$size" 0; done
for size in 48 64 128 256; do draw "$size" 1; done
mkdir -p "$root/assets/icons"
cp "$work/icon-256.png" "$root/assets/hygrowart_icon.png"
for size in 16 24 32 48 64 128; do cp "$work/icon-$size.png" "$root/assets/icons/hygrowart-$size.png"; done
convert "$work/icon-16.png" "$work/icon-24.png" "$work/icon-32.png" "$work/icon-48.png" "$work/icon-64.png" \
    "$work/icon-256.png" "$root/assets/hygrowart.ico"
# A contact sheet for a look at every size: assets stay unchanged by it.
if [ "${PREVIEW:-}" ]; then
    montage -background '#dddddd' "$work"/icon-16.png "$work"/icon-32.png "$work"/icon-64.png "$work"/icon-256.png \
        -geometry +8+8 "$PREVIEW"
fi
