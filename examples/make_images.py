#!/usr/bin/env python3
"""Writes the demo's image pair and the pose between them: a 320 x 320 moving
image of a scene of overlapping tilted rectangles, a 320 x 320 fixed image of
the same scene seen through a known homography (a turn of 25 degrees, a scale of
1.08, a shift and a little perspective about the centre), both as 8-bit binary
PGM, and that homography (moving to fixed pixels, 1-based, row-major) as
true_pose.txt."""
import math
import os
import random

SIDE = 320
CELL = 16.0


def make_scene(seed):
    rng = random.Random(seed)
    reach = 0.75 * math.hypot(SIDE, SIDE)
    shapes = []
    for _ in range(SIDE * SIDE // 160):
        a = rng.random() * math.pi
        x = (rng.random() - 0.5) * 2 * reach
        y = (rng.random() - 0.5) * 2 * reach
        hw, hh = 3 + 9 * rng.random(), 3 + 9 * rng.random()
        shapes.append((x, y, hw, hh, math.cos(a), math.sin(a), 0.15 + 0.7 * rng.random()))
    grid = {}
    for i, (x, y, hw, hh, _, _, _) in enumerate(shapes):
        e = math.hypot(hw, hh)
        for gy in range(math.floor((y - e) / CELL), math.floor((y + e) / CELL) + 1):
            for gx in range(math.floor((x - e) / CELL), math.floor((x + e) / CELL) + 1):
                grid.setdefault((gx, gy), []).append(i)

    def at(px, py):
        v = 0.5
        for i in grid.get((math.floor(px / CELL), math.floor(py / CELL)), ()):
            x, y, hw, hh, c, s, value = shapes[i]
            ox, oy = px - x, py - y
            if abs(c * ox + s * oy) <= hw and abs(-s * ox + c * oy) <= hh:
                v = value
        return v

    return at


def true_pose():
    t = math.radians(25)
    scale, dx, dy, px, py = 1.08, 6.0, -4.0, 1.5e-4, -1.0e-4
    c, s = math.cos(t), math.sin(t)
    m = (SIDE + 1) / 2
    a, b, cc, d = scale * c, -scale * s, scale * s, scale * c
    # H = shift(m + dx, m + dy) . [a b 0; cc d 0; px py 1] . shift(-m, -m)
    row0 = [a, b, -m * (a + b)]
    row1 = [cc, d, -m * (cc + d)]
    row2 = [px, py, 1 - m * (px + py)]
    H = [row0[k] + (m + dx) * row2[k] for k in range(3)]
    H += [row1[k] + (m + dy) * row2[k] for k in range(3)]
    H += row2
    return [v / H[8] for v in H]


def inverse(H):
    a, b, c, d, e, f, g, h, i = H
    return [e * i - f * h, c * h - b * i, b * f - c * e,
            f * g - d * i, a * i - c * g, c * d - a * f,
            d * h - e * g, b * g - a * h, a * e - b * d]


def render(scene, H):
    """The image whose pixel (X, Y), 1-based, shows scene point H^-1 (X, Y) less
    the centre, averaged over 2 x 2 samples."""
    inv = inverse(H)
    centre = (SIDE + 1) / 2
    out = bytearray()
    for y in range(SIDE):
        for x in range(SIDE):
            total = 0.0
            for sy in (0.75, 1.25):
                for sx in (0.75, 1.25):
                    X, Y = x + sx, y + sy
                    w = inv[6] * X + inv[7] * Y + inv[8]
                    qx = (inv[0] * X + inv[1] * Y + inv[2]) / w
                    qy = (inv[3] * X + inv[4] * Y + inv[5]) / w
                    total += scene(qx - centre, qy - centre)
            out.append(round(255 * total / 4))
    return bytes(out)


def write_pgm(path, pixels):
    with open(path, "wb") as f:
        f.write(b"P5\n%d %d\n255\n" % (SIDE, SIDE))
        f.write(pixels)


here = os.path.dirname(os.path.abspath(__file__))
scene = make_scene(20)
H = true_pose()
write_pgm(os.path.join(here, "moving.pgm"), render(scene, [1, 0, 0, 0, 1, 0, 0, 0, 1]))
write_pgm(os.path.join(here, "fixed.pgm"), render(scene, H))
with open(os.path.join(here, "true_pose.txt"), "w") as f:
    f.write("# moving to fixed pixels, 1-based, row-major\n")
    f.write(" ".join("%.12g" % v for v in H) + "\n")
