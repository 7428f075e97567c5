"""What the agent's and the tray's icon scripts share: a mark drawn
anti-aliased on a rounded square, and the result written as an ICO file of
six PNG-compressed images (16, 32, 48, 64, 128 and 256 pixels). Standard
library only; each program's resources/make_icons.py imports it.
"""
import math
import struct
import zlib

SIZES = (16, 32, 48, 64, 128, 256)
SAMPLES = 4  # per axis, for anti-aliasing
WHITE = (0xFF, 0xFF, 0xFF)


def rounded_box(x, y, half_w, half_h, r):
    """Signed distance to a rounded rectangle centred on the origin."""
    qx, qy = abs(x) - (half_w - r), abs(y) - (half_h - r)
    return math.hypot(max(qx, 0.0), max(qy, 0.0)) + min(max(qx, qy), 0.0) - r


def inside_badge(x, y):
    """The rounded square filling the canvas (coordinates in [-1, 1])."""
    return rounded_box(x, y, 0.94, 0.94, 0.3) <= 0


def render(size, inside_mark, badge_colour, mark_colour=WHITE):
    """One PNG image of `size` pixels: the badge, coloured badge_colour(t) on
    the row at t (0 at the top, 1 at the bottom), carrying the mark where
    inside_mark(x, y) holds (coordinates in [-1, 1], y downwards)."""
    rows = []
    for py in range(size):
        fill = badge_colour(py / max(size - 1, 1))
        row = bytearray([0])  # PNG filter: none
        for px in range(size):
            badge = mark = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = ((px + (sx + 0.5) / SAMPLES) / size) * 2 - 1
                    y = ((py + (sy + 0.5) / SAMPLES) / size) * 2 - 1
                    if inside_badge(x, y):
                        badge += 1
                        if inside_mark(x, y):
                            mark += 1
            if badge == 0:
                row += bytes(4)
                continue
            mix = mark / badge
            rgb = [round(fill[c] * (1 - mix) + mark_colour[c] * mix) for c in range(3)]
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


def write_ico(path, inside_mark, badge_colour, mark_colour=WHITE):
    """Draws the icon at every size of SIZES and writes it to `path`."""
    images = [(size, render(size, inside_mark, badge_colour, mark_colour)) for size in SIZES]
    with open(path, "wb") as f:
        f.write(ico(images))
