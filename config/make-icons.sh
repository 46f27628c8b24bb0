#!/usr/bin/env bash
# Draws the launcher's icons into config/icons/: a white cube outline on an orange (#e2540c)
# square with rounded corners. Run by hand when the picture changes (needs ImageMagick and
# python3); the results are kept in git.
set -euo pipefail
cd "$(dirname "$0")/icons"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The master at 1024x1024. Cube: centre (512,528), radius 300; cos 30° ≈ 0.866.
convert -size 1024x1024 xc:none \
  -fill '#e2540c' -draw 'roundrectangle 0,0 1023,1023 200,200' \
  -fill none -stroke white -strokewidth 60 \
  -draw 'stroke-linejoin round stroke-linecap round polygon 512,228 772,378 772,678 512,828 252,678 252,378' \
  -draw 'stroke-linejoin round stroke-linecap round polyline 252,378 512,528 772,378' \
  -draw 'stroke-linejoin round stroke-linecap round line 512,528 512,828' \
  "$work/master.png"

scale() { convert "$work/master.png" -filter Lanczos -resize "$1x$1" -depth 8 -define png:color-type=6 "$2"; }
scale 32 32x32.png
scale 128 128x128.png
scale 256 128x128@2x.png
for size in 16 24 48 64 256 512; do
  scale "$size" "$work/$size.png"
done
convert "$work/16.png" "$work/24.png" 32x32.png "$work/48.png" "$work/64.png" 128x128.png "$work/256.png" icon.ico

# icon.icns: the PNG-payload form (ic07 128, ic08 256, ic09 512, ic11 32 as 16@2x, ic12 64 as 32@2x).
python3 - "$work" <<'PY'
import struct, sys
work = sys.argv[1]
entries = [(b'ic07', '128x128.png'), (b'ic08', f'{work}/256.png'), (b'ic09', f'{work}/512.png'),
           (b'ic11', '32x32.png'), (b'ic12', f'{work}/64.png')]
body = b''
for kind, path in entries:
    data = open(path, 'rb').read()
    body += kind + struct.pack('>I', len(data) + 8) + data
open('icon.icns', 'wb').write(b'icns' + struct.pack('>I', len(body) + 8) + body)
PY
