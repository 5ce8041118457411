#!/bin/bash
# Draws the idle screen's two pictures with ImageMagick:
#   loading.gif    200 x 210, 61 frames of 40 ms, looping: a ring of dots
#                  with a bright head running round it
#   gear_view.png  128 x 128, a grey gear on a transparent ground
# Run from anywhere; writes beside this script.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$work" <<'PY'
import math, sys
work = sys.argv[1]
frames, dots = 61, 12
cx, cy, ring, r = 100, 96, 62, 11
for f in range(frames):
    head = f * 360.0 / frames
    cmds = []
    for d in range(dots):
        a = d * 360.0 / dots
        # How many dots this one lies behind the head: the head and the
        # four behind it are darker, the rest light.
        behind = int(((head - a) % 360.0) // (360.0 / dots))
        shade = 45 + 40 * behind if behind < 5 else 215
        x = cx + ring * math.sin(math.radians(a))
        y = cy - ring * math.cos(math.radians(a))
        cmds.append("fill rgb(%d,%d,%d) circle %.1f,%.1f %.1f,%.1f" % (shade - 20, shade, shade + 25 if shade < 230 else 255,
                                                                      x, y, x + r, y))
    # A bar under the ring that fills up over one turn.
    width = int(160 * (f + 1) / frames)
    cmds.append("fill rgb(225,230,235) rectangle 20,190 180,198")
    cmds.append("fill rgb(45,110,170) rectangle 20,190 %d,198" % (20 + width))
    with open("%s/frame%02d.mvg" % (work, f), "w") as out:
        out.write("\n".join(cmds) + "\n")

# The gear: 10 teeth around a ring, a hole in the middle.
teeth, outer, inner, cxy = 10, 60, 46, 64
pts = []
for t in range(teeth):
    base = t * 360.0 / teeth
    for da, rad in ((-13, inner), (-8, outer), (8, outer), (13, inner)):
        a = math.radians(base + da)
        pts.append("%.1f,%.1f" % (cxy + rad * math.sin(a), cxy - rad * math.cos(a)))
with open("%s/gear.mvg" % work, "w") as out:
    out.write("fill rgb(236,240,241) stroke rgb(236,240,241) polygon " + " ".join(pts) + "\n")
    out.write("circle %d,%d %d,%d\n" % (cxy, cxy, cxy + inner + 2, cxy))
    out.write("fill none stroke none\n")
PY

args=()
for f in "$work"/frame*.mvg; do
  convert -size 200x210 xc:white +antialias -draw "$(cat "$f")" "$work/$(basename "$f" .mvg).gif"
  args+=("$work/$(basename "$f" .mvg).gif")
done
convert -delay 4 -loop 0 "${args[@]}" -layers Optimize "$here/loading.gif"

convert -size 128x128 xc:none -draw "$(cat "$work/gear.mvg")" \
  -fill none -stroke none \( -size 128x128 xc:none -fill white -draw "circle 64,64 84,64" \) \
  -alpha on -compose DstOut -composite "$here/gear_view.png"
