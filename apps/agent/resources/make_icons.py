#!/usr/bin/env python3
"""Draws the Fernwick icon and writes it as fernwick.ico: six PNG-compressed
images of 16, 32, 48, 64, 128 and 256 pixels (the agent's file icon and the
tray's). apps/common/icons.py does the badge and the file. Standard library
only. Run again after changing the drawing:

    python3 apps/agent/resources/make_icons.py
"""
import math
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "common"))
import icons  # noqa: E402

TOP = (0x2E, 0x9D, 0x5A)     # badge gradient, top
BOTTOM = (0x12, 0x5A, 0x38)  # badge gradient, bottom


def gradient(t):
    """The badge's colour on the row at t (0 at the top, 1 at the bottom)."""
    return [TOP[c] + (BOTTOM[c] - TOP[c]) * t for c in range(3)]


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


def main():
    icons.write_ico(os.path.join(HERE, "fernwick.ico"), inside_leaf, gradient)


if __name__ == "__main__":
    main()
