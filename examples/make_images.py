#!/usr/bin/env python3
"""Writes the demo's image pair: a 96 x 72 fixed image and a 80 x 64 moving image
cut from the same scene 7 pixels right and 5 pixels down, as 8-bit binary PGM."""
import math
import os

def scene(x, y):
    v = 0.5 + 0.3 * math.sin(0.21 * x) * math.cos(0.17 * y)
    v += 0.2 * math.exp(-((x - 40) ** 2 + (y - 30) ** 2) / 120.0)
    return max(0.0, min(1.0, v))

def write_pgm(path, width, height, dx, dy):
    pixels = bytes(round(255 * scene(x + dx, y + dy)) for y in range(height) for x in range(width))
    with open(path, "wb") as f:
        f.write(b"P5\n%d %d\n255\n" % (width, height))
        f.write(pixels)

here = os.path.dirname(os.path.abspath(__file__))
write_pgm(os.path.join(here, "fixed.pgm"), 96, 72, 0, 0)
write_pgm(os.path.join(here, "moving.pgm"), 80, 64, 7, 5)
