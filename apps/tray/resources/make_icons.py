#!/usr/bin/env python3
"""Draws the tray's three icons and writes them as ICO files of six
PNG-compressed images each (16, 32, 48, 64, 128 and 256 pixels): a rounded
square in the state's colour carrying a white link of two rounded blocks
joined by a short bar. apps/common/icons.py does the badge and the files.
Standard library only. Run again after changing the drawing:

    python3 apps/tray/resources/make_icons.py
"""
import math
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "common"))
import icons  # noqa: E402

FILLS = {
    "tray-neutral.ico": (0x64, 0x74, 0x8B),  # slate grey
    "tray-ok.ico": (0x1D, 0x4E, 0xD8),       # blue
    "tray-failure.ico": (0xDC, 0x26, 0x26),  # red
}


def inside_glyph(x, y):
    # The link lies along the rising diagonal: turn the point by 45 degrees.
    c = math.cos(math.radians(45))
    u, v = (x - y) * c, (x + y) * c
    block = 0.26  # half the length of a block along the link
    gap = 0.36    # distance of each block's centre from the middle
    for centre in (-gap - block * 0.2, gap + block * 0.2):
        if icons.rounded_box(u - centre, v, block, 0.2, 0.11) <= 0:
            return True
    return icons.rounded_box(u, v, gap, 0.065, 0.06) <= 0  # the bar


def main():
    for name, fill in FILLS.items():
        # One colour from the top row to the bottom one.
        icons.write_ico(os.path.join(HERE, name), inside_glyph, lambda t, fill=fill: fill)


if __name__ == "__main__":
    main()
