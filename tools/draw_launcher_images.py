#!/usr/bin/env python3
"""Draws the launcher's three images with the Python standard library alone.

    python3 tools/draw_launcher_images.py   # rewrites the PNG files in src/assets/

app-icon.png   256 x 256  the application icon: a spreadsheet on the blue-violet KIVO tile
sorvel.png     504 x 360  the maker's logo: the Sorvel emblem over its word mark, light on transparent
kivo-mark.png  256 x 256  the KIVO brand mark: a "K" with its orbit on a round tile

Shapes are signed distance functions; a pixel's coverage is its distance to the edge clamped to one
pixel, which gives clean anti-aliased edges without supersampling. The output is byte-for-byte the
same on every run (no time stamp, fixed zlib level).
"""

import math
import os
import struct
import zlib

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "assets")


# ---------------------------------------------------------------- PNG writer


def write_png(path, width, height, pixels):
    """pixels: bytearray of width*height*4 bytes, RGBA, rows top to bottom."""

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = bytearray()
    stride = width * 4
    for y in range(height):
        raw.append(0)  # filter: none
        raw += pixels[y * stride:(y + 1) * stride]
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as out:
        out.write(png)


# ---------------------------------------------------------------- canvas


def hex_rgb(text):
    text = text.lstrip("#")
    return tuple(int(text[i:i + 2], 16) / 255.0 for i in (0, 2, 4))


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def clamp01(v):
    return 0.0 if v < 0.0 else 1.0 if v > 1.0 else v


class Canvas:
    """Premultiplied float RGBA canvas with source-over compositing."""

    def __init__(self, width, height):
        self.width = width
        self.height = height
        self.px = [[0.0, 0.0, 0.0, 0.0] for _ in range(width * height)]

    def fill(self, sdf, paint, bbox=None, soft=1.0, opacity=1.0):
        """sdf(x, y) -> signed distance in pixels (negative inside); paint(x, y) -> (r, g, b, a)."""
        x0, y0, x1, y1 = bbox if bbox else (0, 0, self.width, self.height)
        x0 = max(0, int(math.floor(x0)))
        y0 = max(0, int(math.floor(y0)))
        x1 = min(self.width, int(math.ceil(x1)))
        y1 = min(self.height, int(math.ceil(y1)))
        for y in range(y0, y1):
            cy = y + 0.5
            row = y * self.width
            for x in range(x0, x1):
                cx = x + 0.5
                d = sdf(cx, cy)
                cover = clamp01(0.5 - d / soft)
                if cover <= 0.0:
                    continue
                r, g, b, a = paint(cx, cy)
                a *= cover * opacity
                if a <= 0.0:
                    continue
                p = self.px[row + x]
                inv = 1.0 - a
                p[0] = r * a + p[0] * inv
                p[1] = g * a + p[1] * inv
                p[2] = b * a + p[2] * inv
                p[3] = a + p[3] * inv

    def to_bytes(self):
        out = bytearray(self.width * self.height * 4)
        for i, (r, g, b, a) in enumerate(self.px):
            if a > 0.0:
                out[i * 4] = int(round(clamp01(r / a) * 255))
                out[i * 4 + 1] = int(round(clamp01(g / a) * 255))
                out[i * 4 + 2] = int(round(clamp01(b / a) * 255))
                out[i * 4 + 3] = int(round(clamp01(a) * 255))
        return out


# ---------------------------------------------------------------- shapes


def round_box(cx, cy, hw, hh, r):
    def sdf(x, y):
        qx = abs(x - cx) - hw + r
        qy = abs(y - cy) - hh + r
        outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
        return outside + min(max(qx, qy), 0.0) - r

    return sdf


def circle(cx, cy, r):
    return lambda x, y: math.hypot(x - cx, y - cy) - r


def ring(cx, cy, r, width):
    return lambda x, y: abs(math.hypot(x - cx, y - cy) - r) - width / 2


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    length2 = dx * dx + dy * dy
    t = 0.0 if length2 == 0 else clamp01(((px - ax) * dx + (py - ay) * dy) / length2)
    return math.hypot(px - ax - dx * t, py - ay - dy * t)


def arc_dist(px, py, cx, cy, r, a0, a1):
    """Distance to the arc of centre (cx, cy) and radius r from angle a0 to a1 (radians, a0 < a1)."""
    ang = math.atan2(py - cy, px - cx)
    while ang < a0:
        ang += 2 * math.pi
    while ang > a0 + 2 * math.pi:
        ang -= 2 * math.pi
    if ang <= a1:
        return abs(math.hypot(px - cx, py - cy) - r)
    e0 = (cx + r * math.cos(a0), cy + r * math.sin(a0))
    e1 = (cx + r * math.cos(a1), cy + r * math.sin(a1))
    return min(math.hypot(px - e0[0], py - e0[1]), math.hypot(px - e1[0], py - e1[1]))


def strokes(parts, width):
    """Union of round-capped strokes: ("l", ax, ay, bx, by) or ("a", cx, cy, r, a0_deg, a1_deg)."""
    prepared = []
    for p in parts:
        if p[0] == "l":
            prepared.append((0, p[1], p[2], p[3], p[4], 0))
        else:
            prepared.append((1, p[1], p[2], p[3], math.radians(p[4]), math.radians(p[5])))
    half = width / 2

    def sdf(x, y):
        best = 1e9
        for kind, a, b, c, d, e in prepared:
            dist = seg_dist(x, y, a, b, c, d) if kind == 0 else arc_dist(x, y, a, b, c, d, e)
            if dist < best:
                best = dist
        return best - half

    return sdf


def union(*fns):
    return lambda x, y: min(f(x, y) for f in fns)


def subtract(a, b):
    return lambda x, y: max(a(x, y), -b(x, y))


def solid(color, alpha=1.0):
    rgb = hex_rgb(color) if isinstance(color, str) else color
    return lambda x, y: (rgb[0], rgb[1], rgb[2], alpha)


def linear(c0, c1, x0, y0, x1, y1, alpha=1.0):
    a, b = hex_rgb(c0), hex_rgb(c1)
    dx, dy = x1 - x0, y1 - y0
    length2 = dx * dx + dy * dy

    def paint(x, y):
        t = clamp01(((x - x0) * dx + (y - y0) * dy) / length2)
        r, g, bl = mix(a, b, t)
        return (r, g, bl, alpha)

    return paint


# ---------------------------------------------------------------- images

PRIMARY = "#3874ff"
VIOLET = "#6f42c1"
NIGHT = "#0b2854"


def draw_app_icon():
    size = 256
    cv = Canvas(size, size)
    tile = round_box(128, 128, 116, 116, 54)
    # Soft drop shadow under the tile.
    cv.fill(round_box(128, 134, 112, 112, 54), solid(NIGHT, 0.35), soft=14.0)
    cv.fill(tile, linear("#4c86ff", VIOLET, 20, 12, 236, 244))
    # Sheen over the upper left of the tile.
    cv.fill(lambda x, y: max(tile(x, y), circle(60, -40, 190)(x, y)), solid("#ffffff", 0.08))

    # The sheet and its shadow.
    sheet = round_box(128, 132, 70, 82, 14)
    cv.fill(round_box(128, 140, 70, 82, 14), solid(NIGHT, 0.35), soft=10.0)
    cv.fill(sheet, linear("#ffffff", "#eef3ff", 0, 50, 0, 214))
    # Header row and first column of the spreadsheet.
    header = lambda x, y: max(sheet(x, y), y - 82)
    cv.fill(header, solid("#dfe8ff"))
    column = lambda x, y: max(sheet(x, y), x - 86, 82 - y)
    cv.fill(column, solid("#eef2fb"))
    # Grid lines.
    line_color = "#c3d3f5"
    for gx in (86, 128, 170):
        cv.fill(lambda x, y, gx=gx: max(abs(x - gx) - 1.4, sheet(x, y)), solid(line_color))
    for gy in (82, 114, 146, 178):
        cv.fill(lambda x, y, gy=gy: max(abs(y - gy) - 1.4, sheet(x, y)), solid(line_color))
    # Selected cell with its fill handle.
    cv.fill(round_box(149, 130, 19, 14, 2.5), solid(PRIMARY, 0.16))
    cv.fill(subtract(round_box(149, 130, 21.5, 16.5, 3.5), round_box(149, 130, 18.5, 13.5, 1.5)), solid(PRIMARY))
    cv.fill(round_box(170.5, 146.5, 4.5, 4.5, 1.2), solid(PRIMARY))
    cv.fill(round_box(170.5, 146.5, 2.2, 2.2, 0.6), solid("#ffffff"))
    # A small rising chart in the last rows.
    for i, (bx, h) in enumerate(((100, 12), (112, 20), (124, 28))):
        cv.fill(round_box(bx - 2, 206 - h / 2 - 2, 4.5, h / 2, 1.5), solid(["#9ab8ff", "#6d98ff", PRIMARY][i]))
    cv.fill(strokes([("l", 142, 198, 156, 188), ("l", 156, 188, 166, 192), ("l", 166, 192, 184, 176)], 4.0),
            solid("#25b003"))
    return cv


def draw_kivo_mark():
    size = 256
    cv = Canvas(size, size)
    cv.fill(circle(128, 134, 114), solid(NIGHT, 0.30), soft=12.0)
    cv.fill(circle(128, 128, 116), linear("#4c86ff", VIOLET, 24, 20, 232, 236))
    cv.fill(lambda x, y: max(circle(128, 128, 116)(x, y), circle(70, -30, 180)(x, y)), solid("#ffffff", 0.10))
    # Orbit behind the letter.
    cv.fill(strokes([("a", 128, 128, 84, 200, 505)], 5.0), solid("#ffffff", 0.45))
    cv.fill(circle(128 + 84 * math.cos(math.radians(200)), 128 + 84 * math.sin(math.radians(200)), 9),
            solid("#ffffff"))
    # The K.
    cv.fill(strokes([("l", 98, 78, 98, 178), ("l", 160, 78, 106, 130), ("l", 116, 122, 162, 178)], 22.0),
            solid("#ffffff"))
    return cv


# Letters of the word mark, drawn in a box 48 wide and 64 high, origin at the top left.
LETTERS = {
    "S": [("a", 24, 17, 17, 160, 380),
          ("l", 7.5, 21, 40.5, 43), ("a", 24, 47, 17, -20, 180)],
    "O": [("a", 24, 22, 20, 180, 360), ("a", 24, 42, 20, 0, 180), ("l", 4, 22, 4, 42), ("l", 44, 22, 44, 42)],
    "R": [("l", 4, 2, 4, 62), ("l", 4, 2, 24, 2), ("l", 4, 32, 24, 32),
          ("a", 24, 17, 15, -90, 90), ("l", 22, 32, 42, 62)],
    "V": [("l", 2, 2, 24, 62), ("l", 46, 2, 24, 62)],
    "E": [("l", 4, 2, 4, 62), ("l", 4, 2, 40, 2), ("l", 4, 32, 34, 32), ("l", 4, 62, 40, 62)],
    "L": [("l", 4, 2, 4, 62), ("l", 4, 62, 40, 62)],
}


def draw_sorvel():
    width, height = 504, 360
    cv = Canvas(width, height)
    white = "#ffffff"
    # Emblem: the S of the word mark, larger and two-toned, inside a ring with a cut at the top right.
    ex, ey = 252, 118
    cv.fill(strokes([("a", ex, ey, 84, -20, 290)], 9.0), solid(white, 0.92))
    cv.fill(circle(ex + 84 * math.cos(math.radians(-50)), ey + 84 * math.sin(math.radians(-50)), 9), solid("#9fc0ff"))
    es = 1.7
    eox, eoy = ex - 24 * es, ey - 32 * es
    upper = [("a", eox + 24 * es, eoy + 17 * es, 17 * es, 160, 380), ("l", eox + 7.5 * es, eoy + 21 * es, eox + 24 * es, eoy + 32 * es)]
    lower = [("l", eox + 24 * es, eoy + 32 * es, eox + 40.5 * es, eoy + 43 * es), ("a", eox + 24 * es, eoy + 47 * es, 17 * es, -20, 200)]
    cv.fill(strokes(upper, 15.0), linear("#9fc0ff", "#ffffff", ex, ey - 60, ex, ey), bbox=(ex - 70, ey - 70, ex + 70, ey + 10))
    cv.fill(strokes(lower, 15.0), linear("#ffffff", "#c7b3ff", ex, ey, ex, ey + 60), bbox=(ex - 70, ey - 10, ex + 70, ey + 70))

    # Word mark.
    word = "SORVEL"
    scale = 0.86
    advance = 62 * scale
    total = advance * (len(word) - 1) + 48 * scale
    left = (width - total) / 2
    top = 236
    parts = []
    for i, letter in enumerate(word):
        ox = left + i * advance
        for p in LETTERS[letter]:
            if p[0] == "l":
                parts.append(("l", ox + p[1] * scale, top + p[2] * scale, ox + p[3] * scale, top + p[4] * scale))
            else:
                parts.append(("a", ox + p[1] * scale, top + p[2] * scale, p[3] * scale, p[4], p[5]))
    # Each letter is drawn on its own so that its segments are only measured near it.
    for i in range(len(word)):
        ox = left + i * advance
        letter_parts = [p for p in parts if (p[1] >= ox - 30 and p[1] <= ox + 70)]
        cv.fill(strokes(letter_parts, 8.5), solid(white), bbox=(ox - 8, top - 8, ox + 52 * scale + 8, top + 64 * scale + 8))
    # Rule and tagline dots under the word.
    cv.fill(strokes([("l", left + 6, 318, left + total - 6, 318)], 2.5), solid(white, 0.45))
    for k in range(3):
        cv.fill(circle(width / 2 - 16 + k * 16, 336, 3.5), solid(["#9fc0ff", "#c7b3ff", white][k]))
    return cv


def main():
    for name, draw in (("app-icon.png", draw_app_icon), ("kivo-mark.png", draw_kivo_mark), ("sorvel.png", draw_sorvel)):
        cv = draw()
        write_png(os.path.join(HERE, name), cv.width, cv.height, cv.to_bytes())


if __name__ == "__main__":
    main()
