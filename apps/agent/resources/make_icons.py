#!/usr/bin/env python3
"""Draws the Fernwick icon and writes it as fernwick.ico: six PNG-compressed
images of 16, 32, 48, 64, 128 and 256 pixels (the agent's file icon and the
tray's). Standard library only. Run again after changing the drawing:

    python3 apps/agent/resources/make_icons.py
"""
import math
import os
import struct
import zlib

SIZES = (16, 32, 48, 64, 128, 256)
SAMPLES = 4  # per axis, for anti-aliasing

TOP = (0x2E, 0x9D, 0x5A)     # badge gradient, top
BOTTOM = (0x12, 0x5A, 0x38)  # badge gradient, bottom
LEAF = (0xFF, 0xFF, 0xFF)


def inside_badge(x, y):
    """A rounded square filling the canvas (coordinates in [-1, 1])."""
    r = 0.3
    qx, qy = abs(x) - (0.94 - r), abs(y) - (0.94 - r)
    return math.hypot(max(qx, 0.0), max(qy, 0.0)) + min(max(qx, qy), 0.0) <= r


def stem_x(y):
    """The frond's stem bends gently to the right towards its tip."""
    return 0.12 * ((y + 0.75) / 1.5) ** 2 - 0.04


# Leaflets: (y on the stem, length, angle from the stem) pairs on both sides,
# shrinking towards the tip at the top (negative y is up).
LEAFLETS = []
for i in range(6):
    y = 0.55 - i * 0.22
    length = 0.52 - i * 0.07
    for side in (-1, 1):
        LEAFLETS.append((y, length, side))


def inside_leaf(x, y):
    if -0.8 <= y <= 0.78 and abs(x - stem_x(y)) <= 0.035:
        return True
    for ly, length, side in LEAFLETS:
        cx0 = stem_x(ly)
        angle = math.radians(-40) if side > 0 else math.radians(-140)
        # the leaflet is an ellipse from the stem outwards along `angle`
        mx = cx0 + math.cos(angle) * length / 2
        my = ly + math.sin(angle) * length / 2
        dx, dy = x - mx, y - my
        u = dx * math.cos(angle) + dy * math.sin(angle)
        v = -dx * math.sin(angle) + dy * math.cos(angle)
        if (u / (length / 2)) ** 2 + (v / (length * 0.2)) ** 2 <= 1.0:
            return True
    if math.hypot(x - stem_x(-0.8), y + 0.8) <= 0.09:  # the curled tip
        return True
    return False


def render(size):
    rows = []
    for py in range(size):
        row = bytearray([0])  # PNG filter: none
        for px in range(size):
            badge = leaf = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = ((px + (sx + 0.5) / SAMPLES) / size) * 2 - 1
                    y = ((py + (sy + 0.5) / SAMPLES) / size) * 2 - 1
                    if inside_badge(x, y):
                        badge += 1
                        if inside_leaf(x, y):
                            leaf += 1
            n = SAMPLES * SAMPLES
            t = py / max(size - 1, 1)
            base = [TOP[c] + (BOTTOM[c] - TOP[c]) * t for c in range(3)]
            if badge == 0:
                row += bytes(4)
                continue
            mix = leaf / badge
            rgb = [round(base[c] * (1 - mix) + LEAF[c] * mix) for c in range(3)]
            row += bytes(rgb + [round(255 * badge / n)])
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
    images = [(size, render(size)) for size in SIZES]
    with open(os.path.join(here, "fernwick.ico"), "wb") as f:
        f.write(ico(images))


if __name__ == "__main__":
    main()
