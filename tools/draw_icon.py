#!/usr/bin/env python3
"""Draws the Parlowen icon at the bundle's sizes: a rounded square in #C95938, crossed
by a transparent band from the right edge to the bottom edge, the corner triangle below
the band half transparent. Anti-aliased by 8 x 8 supersampling.

    tools/draw_icon.py icons/    (writes 32x32.png, 128x128.png, 128x128@2x.png, icon.svg)
"""
import struct
import sys
import zlib
from pathlib import Path

COLOR = (0xC9, 0x59, 0x38)
MARGIN = 1 / 16          # free border around the square
RADIUS = 0.1875          # corner radius
BAND = (1.22, 1.36)      # the band lies where BAND[0] < x + y < BAND[1]
TRIANGLE_ALPHA = 0.45    # the corner below the band
SAMPLES = 8


def coverage(x, y):
    """Alpha of the shape at the point (x, y) of the unit square."""
    lo, hi = MARGIN, 1 - MARGIN
    if not (lo <= x <= hi and lo <= y <= hi):
        return 0.0
    cx = min(max(x, lo + RADIUS), hi - RADIUS)
    cy = min(max(y, lo + RADIUS), hi - RADIUS)
    if (x - cx) ** 2 + (y - cy) ** 2 > RADIUS ** 2:
        return 0.0
    s = x + y
    if BAND[0] < s < BAND[1]:
        return 0.0
    return TRIANGLE_ALPHA if s >= BAND[1] else 1.0


def render(size):
    rows = []
    for py in range(size):
        row = bytearray([0])  # filter: none
        for px in range(size):
            a = 0.0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    a += coverage((px + (sx + 0.5) / SAMPLES) / size, (py + (sy + 0.5) / SAMPLES) / size)
            alpha = round(255 * a / SAMPLES ** 2)
            row += bytes(COLOR if alpha else (0, 0, 0)) + bytes([alpha])
        rows.append(bytes(row))
    return b"".join(rows)


def png(size, pixels):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(pixels, 9)) + chunk(b"IEND", b"")


def svg():
    lo, hi, r = MARGIN * 256, (1 - MARGIN) * 256, RADIUS * 256
    side = hi - lo
    b0, b1 = BAND[0] * 256, BAND[1] * 256
    # Clip regions: above the band, and below it (the corner triangle).
    return f"""<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 256 256">
  <defs>
    <clipPath id="above"><polygon points="0,0 256,0 256,{b0 - 256:g} {b0 - 256:g},256 0,256"/></clipPath>
    <clipPath id="below"><polygon points="256,{b1 - 256:g} 256,256 {b1 - 256:g},256"/></clipPath>
  </defs>
  <g fill="#C95938">
    <rect x="{lo:g}" y="{lo:g}" width="{side:g}" height="{side:g}" rx="{r:g}" clip-path="url(#above)"/>
    <rect x="{lo:g}" y="{lo:g}" width="{side:g}" height="{side:g}" rx="{r:g}" clip-path="url(#below)" fill-opacity="{TRIANGLE_ALPHA}"/>
  </g>
</svg>
"""


def main():
    out = Path(sys.argv[1] if len(sys.argv) > 1 else "icons")
    for name, size in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)):
        (out / name).write_bytes(png(size, render(size)))
    (out / "icon.svg").write_text(svg())


if __name__ == "__main__":
    main()
