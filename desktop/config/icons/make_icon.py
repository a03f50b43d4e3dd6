#!/usr/bin/env python3
"""Draws the application icon (ours): a rounded violet square with a white "Z".

Writes zarim-icon-1024.png beside this script (the default window icon, compiled
in as RGBA) and the 512-pixel copy the web interface links. Run it only to change
the icon; the PNGs are committed.
"""
import os
import struct
import sys
import zlib

SIZE = 1024
SAMPLES = ((0.25, 0.25), (0.75, 0.25), (0.25, 0.75), (0.75, 0.75))
TOP = (0x5B, 0x5B, 0xF0)
BOTTOM = (0x8B, 0x3F, 0xD9)
INSET, RADIUS = 0.06, 0.20
Z_POLYGONS = (
    ((0.30, 0.28), (0.70, 0.28), (0.70, 0.38), (0.30, 0.38)),
    ((0.57, 0.38), (0.70, 0.38), (0.43, 0.62), (0.30, 0.62)),
    ((0.30, 0.62), (0.70, 0.62), (0.70, 0.72), (0.30, 0.72)),
)


def in_rounded_square(x, y):
    lo, hi = INSET, 1 - INSET
    if x < lo or x > hi or y < lo or y > hi:
        return False
    cx = min(max(x, lo + RADIUS), hi - RADIUS)
    cy = min(max(y, lo + RADIUS), hi - RADIUS)
    return (x - cx) ** 2 + (y - cy) ** 2 <= RADIUS ** 2


def in_polygon(x, y, poly):
    inside = False
    j = len(poly) - 1
    for i in range(len(poly)):
        xi, yi = poly[i]
        xj, yj = poly[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            inside = not inside
        j = i
    return inside


def draw():
    rows = []
    for py in range(SIZE):
        row = bytearray()
        for px in range(SIZE):
            bg = glyph = 0
            for sx, sy in SAMPLES:
                x, y = (px + sx) / SIZE, (py + sy) / SIZE
                if in_rounded_square(x, y):
                    bg += 1
                    if any(in_polygon(x, y, p) for p in Z_POLYGONS):
                        glyph += 1
            t = (px + py) / (2 * SIZE)
            base = [round(a + (b - a) * t) for a, b in zip(TOP, BOTTOM)]
            if bg == 0:
                row += b"\0\0\0\0"
                continue
            w = glyph / bg
            rgb = [round(c * (1 - w) + 255 * w) for c in base]
            row += bytes(rgb + [round(255 * bg / len(SAMPLES))])
        rows.append(bytes(row))
    return rows


def halve(rows):
    out = []
    for y in range(0, len(rows), 2):
        a, b = rows[y], rows[y + 1]
        row = bytearray()
        for x in range(0, len(a), 8):
            px = [a[x:x + 4], a[x + 4:x + 8], b[x:x + 4], b[x + 4:x + 8]]
            alpha = sum(p[3] for p in px)
            if alpha == 0:
                row += b"\0\0\0\0"
                continue
            rgb = [round(sum(p[c] * p[3] for p in px) / alpha) for c in range(3)]
            row += bytes(rgb + [round(alpha / 4)])
        out.append(bytes(row))
    return out


def write_png(path, rows):
    height, width = len(rows), len(rows[0]) // 4
    raw = b"".join(b"\0" + r for r in rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    rows = draw()
    write_png(os.path.join(here, "zarim-icon-1024.png"), rows)
    web = os.path.join(here, "..", "..", "web", "assets", "zarim-icon-512.png")
    write_png(os.path.normpath(web), halve(rows))
    return 0


if __name__ == "__main__":
    sys.exit(main())
