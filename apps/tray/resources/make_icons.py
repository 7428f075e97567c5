#!/usr/bin/env python3
"""Draws the tray's three icons and writes them as ICO files of six
PNG-compressed images each (16, 32, 48, 64, 128 and 256 pixels): a rounded
square in the state's colour carrying a white link of two rounded blocks
joined by a short bar. Standard library only. Run again after changing the
drawing:

    python3 apps/tray/resources/make_icons.py
"""
import math
import os
import struct
import zlib

SIZES = (16, 32, 48, 64, 128, 256)
SAMPLES = 4  # per axis, for anti-aliasing

FILLS = {
    "tray-neutral.ico": (0x64, 0x74, 0x8B),  # slate grey
    "tray-ok.ico": (0x1D, 0x4E, 0xD8),       # blue
    "tray-failure.ico": (0xDC, 0x26, 0x26),  # red
}
GLYPH = (0xFF, 0xFF, 0xFF)


def rounded_box(x, y, half_w, half_h, r):
    """Signed distance to a rounded rectangle centred on the origin."""
    qx, qy = abs(x) - (half_w - r), abs(y) - (half_h - r)
    return math.hypot(max(qx, 0.0), max(qy, 0.0)) + min(max(qx, qy), 0.0) - r


def inside_badge(x, y):
    """The rounded square filling the canvas (coordinates in [-1, 1])."""
    return rounded_box(x, y, 0.94, 0.94, 0.3) <= 0


def inside_glyph(x, y):
    # The link lies along the rising diagonal: turn the point by 45 degrees.
    c = math.cos(math.radians(45))
    u, v = (x - y) * c, (x + y) * c
    block = 0.26  # half the length of a block along the link
    gap = 0.36    # distance of each block's centre from the middle
    for centre in (-gap - block * 0.2, gap + block * 0.2):
        if rounded_box(u - centre, v, block, 0.2, 0.11) <= 0:
            return True
    return rounded_box(u, v, gap, 0.065, 0.06) <= 0  # the bar


def render(size, fill):
    rows = []
    for py in range(size):
        row = bytearray([0])  # PNG filter: none
        for px in range(size):
            badge = glyph = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = ((px + (sx + 0.5) / SAMPLES) / size) * 2 - 1
                    y = ((py + (sy + 0.5) / SAMPLES) / size) * 2 - 1
                    if inside_badge(x, y):
                        badge += 1
                        if inside_glyph(x, y):
                            glyph += 1
            if badge == 0:
                row += bytes(4)
                continue
            mix = glyph / badge
            rgb = [round(fill[c] * (1 - mix) + GLYPH[c] * mix) for c in range(3)]
            row += bytes(rgb + [round(255 * badge / (SAMPLES * SAMPLES))])
        rows.append(bytes(row))
    return png(size, b"".join(rows))


def png(size, raw):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for name, fill in FILLS.items():
        images = [(size, render(size, fill)) for size in SIZES]
        with open(os.path.join(here, name), "wb") as f:
            f.write(ico(images))


if __name__ == "__main__":
    main()
