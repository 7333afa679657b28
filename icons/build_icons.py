#!/usr/bin/python3
"""Draws the Tarnwick emblem and writes every icon file the product ships.

    icons/build_icons.py            (needs ImageMagick's `convert`)

The emblem: on a dark navy square with curved corners, the blue outline of a
panel, also with curved corners, holding three horizontal lines of different
lengths and a small dot at its top right.

Writes, beside this script:
  16x16.png 24x24.png 32x32.png 48x48.png 64x64.png 128x128.png
  128x128@2x.png (256 pixels)            the PNGs (8-bit RGBA)
  icon.ico   16, 24, 32, 48, 64 as 32-bit bitmaps with alpha and mask, 256 as PNG
  icon.icns  the PNG sizes under their icns types

The outputs are committed; run this again only when the drawing changes.
"""

import math
import os
import struct
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

NAVY = "#0f172a"
BLUE = "#3b82f6"
LINE = "#e2e8f0"

# The drawing on a 256-unit square, in units from the top left edge. The
# lines and the outline sit on the centres of the 16-pixel image's pixels
# (multiples of 16 plus 8), so the smallest icon stays sharp.
BACKGROUND_RADIUS = 48
PANEL = (40, 56, 216, 200)  # left, top, right, bottom of the outline's centre line
PANEL_RADIUS = 24
STROKE = 14
LINES = [(72, 104, 136), (72, 136, 168), (72, 168, 120)]  # x0, y, x1
DOT = (176, 96, 11)  # centre x, centre y, radius


# Drawn this many times larger, then averaged down, so edges and curves get
# true coverage at every size.
SUPERSAMPLE = 8


def draw_commands(size):
    """ImageMagick -draw primitives for the emblem at `size` pixels, on a
    canvas SUPERSAMPLE times larger."""
    s = size / 256
    k = SUPERSAMPLE
    small = size <= 64
    # Whole-pixel strokes at small sizes, never thinner than one pixel.
    stroke = max(1, round(STROKE * s)) if small else STROKE * s

    def big(edge):
        # An edge position in output pixels on the large canvas, where
        # ImageMagick puts pixel centres on whole coordinates.
        return edge * k - 0.5

    def snap(units, width):
        # At small sizes a stroke of odd width is centred on a pixel and one
        # of even width between two, so it covers whole pixels.
        p = units * s
        if small:
            p = math.floor(p) + 0.5 if width % 2 else float(round(p))
        return big(p)

    radius = BACKGROUND_RADIUS * s * k
    cmds = [
        f"fill {NAVY} stroke none roundrectangle {big(0)},{big(0)} {big(size)},{big(size)} "
        f"{radius},{radius}",
    ]
    left, top, right, bottom = PANEL
    r = max(PANEL_RADIUS * s, stroke) * k
    cmds.append(
        f"fill none stroke {BLUE} stroke-width {stroke * k} roundrectangle "
        f"{snap(left, stroke)},{snap(top, stroke)} {snap(right, stroke)},{snap(bottom, stroke)} "
        f"{r},{r}"
    )
    for x0, y, x1 in LINES:
        cmds.append(
            f"fill none stroke {LINE} stroke-width {stroke * k} stroke-linecap round "
            f"line {snap(x0, stroke)},{snap(y, stroke)} {snap(x1, stroke)},{snap(y, stroke)}"
        )
    cx, cy, dot_radius = DOT
    d = max(2, round(2 * dot_radius * s)) if small else 2 * dot_radius * s
    x, y = snap(cx, d), snap(cy, d)
    if small and d <= 2:  # too small to round: a square of whole pixels
        half = d / 2 * k
        cmds.append(f"fill {BLUE} stroke none rectangle {x - half + 0.5},{y - half + 0.5} "
                    f"{x + half - 0.5},{y + half - 0.5}")
    else:
        cmds.append(f"fill {BLUE} stroke none circle {x},{y} {x + d / 2 * k},{y}")
    return cmds


def draw_png(size, path):
    side = size * SUPERSAMPLE
    args = ["convert", "-size", f"{side}x{side}", "xc:none"]
    for cmd in draw_commands(size):
        args += ["-draw", cmd]
    # A box filter at a whole ratio averages each block of the large canvas.
    args += ["-filter", "Box", "-resize", f"{size}x{size}"]
    # No time stamps, so drawing again gives the same bytes.
    args += ["-strip", "-define", "png:exclude-chunks=date,time", f"PNG32:{path}"]
    subprocess.run(args, check=True)


def rgba_of(path):
    """The image's pixels as 8-bit RGBA, rows top to bottom."""
    return subprocess.run(["convert", path, "-depth", "8", "RGBA:-"], check=True,
                          capture_output=True).stdout


def dib(size, rgba):
    """A 32-bit icon bitmap: header (height doubled, as icons count the mask),
    bottom-up BGRA rows, then the AND mask (set where fully transparent)."""
    rows = []
    mask_rows = []
    mask_stride = (size + 31) // 32 * 4
    for y in reversed(range(size)):
        row = bytearray()
        mask = bytearray(mask_stride)
        for x in range(size):
            r, g, b, a = rgba[(y * size + x) * 4:(y * size + x) * 4 + 4]
            row += bytes((b, g, r, a))
            if a == 0:
                mask[x // 8] |= 0x80 >> (x % 8)
        rows.append(bytes(row))
        mask_rows.append(bytes(mask))
    pixels = b"".join(rows) + b"".join(mask_rows)
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 32, 0, len(pixels), 0, 0, 0, 0)
    return header + pixels


def write_ico(path, images):
    """images: list of (size, bytes) in ascending size."""
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    for size, data in images:
        side = 0 if size >= 256 else size  # 256 is recorded as 0
        entries += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(path, "wb") as f:
        f.write(directory + entries + b"".join(data for _, data in images))


def write_icns(path, chunks):
    """chunks: list of (four-letter type, PNG bytes)."""
    body = b"".join(kind.encode("ascii") + struct.pack(">I", 8 + len(data)) + data
                    for kind, data in chunks)
    with open(path, "wb") as f:
        f.write(b"icns" + struct.pack(">I", 8 + len(body)) + body)


def main():
    sizes = {16: "16x16.png", 24: "24x24.png", 32: "32x32.png", 48: "48x48.png",
             64: "64x64.png", 128: "128x128.png", 256: "128x128@2x.png"}
    png = {}
    for size, name in sizes.items():
        path = os.path.join(HERE, name)
        draw_png(size, path)
        with open(path, "rb") as f:
            png[size] = f.read()

    images = []
    for size in (16, 24, 32, 48, 64):
        images.append((size, dib(size, rgba_of(os.path.join(HERE, sizes[size])))))
    images.append((256, png[256]))
    write_ico(os.path.join(HERE, "icon.ico"), images)

    write_icns(os.path.join(HERE, "icon.icns"), [
        ("icp4", png[16]), ("icp5", png[32]), ("icp6", png[64]), ("ic07", png[128]),
        ("ic08", png[256]), ("ic11", png[32]), ("ic12", png[64]), ("ic13", png[256]),
    ])


if __name__ == "__main__":
    main()
