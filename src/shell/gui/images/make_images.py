#!/usr/bin/env python3
"""Draws the program's pictures as PNG files into this folder.

    python3 make_images.py

The tool bar pictures (16 by 16, image list indexes 0 to 3), the program icon
and the About box picture are drawn from simple shapes, each pixel sampled
4 by 4 times for smooth edges. Standard library only.
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def write_png(name, width, height, pixels):
    """pixels: rows of (r, g, b, a) tuples, values 0..255."""
    raw = bytearray()
    for row in pixels:
        raw.append(0)
        for r, g, b, a in row:
            raw += bytes((r, g, b, a))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    png += chunk(b"IEND", b"")
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(png)


# Shapes: each is (inside(x, y) -> bool, colour). Later shapes paint over earlier ones.
def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def ring(cx, cy, r1, r2):
    return lambda x, y: r1 * r1 <= (x - cx) ** 2 + (y - cy) ** 2 <= r2 * r2


def rect(x0, y0, x1, y1):
    return lambda x, y: x0 <= x <= x1 and y0 <= y <= y1


def rounded(x0, y0, x1, y1, r):
    def inside(x, y):
        if not (x0 <= x <= x1 and y0 <= y <= y1):
            return False
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return inside


def line(xa, ya, xb, yb, w):
    def inside(x, y):
        dx, dy = xb - xa, yb - ya
        t = max(0.0, min(1.0, ((x - xa) * dx + (y - ya) * dy) / (dx * dx + dy * dy)))
        px, py = xa + t * dx, ya + t * dy
        return (x - px) ** 2 + (y - py) ** 2 <= (w / 2) ** 2
    return inside


def polygon(points):
    def inside(x, y):
        result = False
        n = len(points)
        for i in range(n):
            xa, ya = points[i]
            xb, yb = points[(i + 1) % n]
            if (ya > y) != (yb > y) and x < (xb - xa) * (y - ya) / (yb - ya) + xa:
                result = not result
        return result
    return inside


def gear(cx, cy, r_in, r_out, teeth):
    def inside(x, y):
        d = math.hypot(x - cx, y - cy)
        a = math.atan2(y - cy, x - cx)
        tooth = (math.cos(a * teeth) > 0.2)
        return d <= (r_out if tooth else r_in)
    return inside


def render(width, height, shapes, background=(0, 0, 0, 0), samples=4):
    pixels = []
    for py in range(height):
        row = []
        for px in range(width):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(samples):
                for sx in range(samples):
                    x = px + (sx + 0.5) / samples
                    y = py + (sy + 0.5) / samples
                    colour = background(x, y) if callable(background) else background
                    for inside, c in shapes:
                        if inside(x, y):
                            colour = c
                    a = colour[3] / 255.0
                    acc[0] += colour[0] * a
                    acc[1] += colour[1] * a
                    acc[2] += colour[2] * a
                    acc[3] += a
            n = samples * samples
            alpha = acc[3] / n
            if alpha > 0:
                r, g, b = (acc[i] / acc[3] for i in range(3))
            else:
                r = g = b = 0
            row.append((round(r), round(g), round(b), round(alpha * 255)))
        pixels.append(row)
    return pixels


GREY = (96, 104, 118, 255)
DARK = (52, 58, 70, 255)
WHITE = (255, 255, 255, 255)
GOLD = (214, 160, 32, 255)
GOLD_DARK = (150, 106, 10, 255)
BLUE = (38, 110, 200, 255)
RED = (200, 50, 40, 255)
GREEN = (40, 150, 60, 255)
BROWN = (140, 90, 50, 255)
CLEAR = (0, 0, 0, 0)

# 0: options, a gear.
write_png("0-option.png", 16, 16, render(16, 16, [
    (gear(8, 8, 5.2, 7.4, 8), GREY),
    (circle(8, 8, 4.2), DARK),
    (circle(8, 8, 2.2), CLEAR),
]))

# 1: change password, a key.
write_png("1-password.png", 16, 16, render(16, 16, [
    (circle(5, 8, 4.2), GOLD_DARK),
    (circle(5, 8, 3.3), GOLD),
    (circle(4, 8, 1.3), CLEAR),
    (rect(8, 7, 15.5, 9.6), GOLD),
    (rect(11, 9.6, 12.6, 12.5), GOLD),
    (rect(13.9, 9.6, 15.5, 11.5), GOLD),
]))

# 2: about, an information sign.
write_png("2-about.png", 16, 16, render(16, 16, [
    (circle(8, 8, 7.5), BLUE),
    (circle(8, 4.6, 1.4), WHITE),
    (rect(6.9, 6.8, 9.1, 12.6), WHITE),
    (rect(5.8, 11.4, 10.2, 12.8), WHITE),
]))

# 3: exit, a door with an arrow leaving it.
write_png("3-exit.png", 16, 16, render(16, 16, [
    (rect(1, 1, 9, 15), DARK),
    (rect(2.2, 2.2, 7.8, 15), BROWN),
    (circle(6.4, 8.5, 0.8), GOLD),
    (line(7.5, 8, 13, 8, 2.2), GREEN),
    (polygon([(11, 4.2), (15.6, 8), (11, 11.8)]), GREEN),
]))


def padlock(size):
    s = size / 32.0
    return [
        (ring(16 * s, 13 * s, 6.2 * s, 9.4 * s), GREY),
        (rect(6.8 * s, 13 * s, 9.6 * s, 17 * s), GREY),
        (rect(22.4 * s, 13 * s, 25.2 * s, 17 * s), GREY),
        (rounded(4 * s, 15 * s, 28 * s, 31 * s, 3 * s), GOLD_DARK),
        (rounded(5.2 * s, 16.2 * s, 26.8 * s, 29.8 * s, 2.4 * s), GOLD),
        (circle(16 * s, 21.5 * s, 2.6 * s), DARK),
        (polygon([(14.6 * s, 22 * s), (17.4 * s, 22 * s), (18.2 * s, 27.5 * s), (13.8 * s, 27.5 * s)]), DARK),
    ]


# The program icon, a padlock.
write_png("icon-32.png", 32, 32, render(32, 32, padlock(32)))
write_png("icon-16.png", 16, 16, render(16, 16, padlock(16)))


# The About box picture: a key card and a padlock on a blue ground.
def about_background(x, y):
    t = y / 238.0
    return (int(30 + 40 * t), int(70 + 60 * t), int(140 + 70 * t), 255)


lock = [(lambda f: (lambda x, y: f((x - 26) * 32 / 80, (y - 20) * 32 / 80)))(inside) for inside, _ in padlock(32)]
about_shapes = [(lock[i], c) for i, (_, c) in enumerate(padlock(32))]
about_shapes += [
    (rounded(20, 130, 112, 188, 6), (235, 240, 248, 255)),
    (rect(20, 142, 112, 152), DARK),
    (rounded(30, 162, 58, 180, 3), GOLD),
    (rect(66, 164, 102, 167), GREY),
    (rect(66, 172, 94, 175), GREY),
    (line(20, 214, 112, 214, 2), (200, 215, 235, 255)),
]
write_png("about.png", 132, 238, render(132, 238, about_shapes, background=about_background, samples=3))
