#!/usr/bin/env python3
"""Draws the page's raster marks (PNG icons, the favicon ICO, the native windows' icon and the presence
body image) with the standard library only, so they are ours and reproducible:
python3 tools/brand/draw_marks.py"""
import math
import random
import struct
import zlib
from pathlib import Path

WEB = Path(__file__).resolve().parents[2] / "web"
BG = (7, 11, 22)
BLUE = (126, 200, 255)
VIOLET = (155, 140, 255)


def png(width, height, rgba):
    rows = b"".join(b"\x00" + bytes(rgba[y * width * 4:(y + 1) * width * 4]) for y in range(height))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def coverage(distance, half_width):
    # Anti-aliased coverage of a stroke of the given half width at a signed distance (in pixels).
    return max(0.0, min(1.0, half_width - abs(distance) + 0.5))


def blend(dst, src, alpha):
    return tuple(d + (s - d) * alpha for d, s in zip(dst, src))


def insignia(size, rounded=True):
    out = bytearray(size * size * 4)
    s = size / 64.0
    for y in range(size):
        for x in range(size):
            px, py = (x + 0.5) / s, (y + 0.5) / s
            # rounded square background
            r = 14.0
            qx, qy = max(abs(px - 32) - (32 - r), 0), max(abs(py - 32) - (32 - r), 0)
            inside = math.hypot(qx, qy) - r
            a_bg = max(0.0, min(1.0, 0.5 - inside * s)) if rounded else 1.0
            color = BG
            t = (px + py) / 128.0
            mark = blend(BLUE, VIOLET, t)
            ring = coverage((math.hypot(px - 32, py - 32) - 21) * s, 2 * s)
            color = blend(color, mark, ring)
            bar = 0.0
            if 21 <= px <= 43:
                bar = max(bar, coverage((py - 24) * s, 2.5 * s))
            if 24 <= py <= 44:
                bar = max(bar, coverage((px - 32) * s, 2.5 * s))
            color = blend(color, VIOLET, bar)
            i = (y * size + x) * 4
            out[i:i + 4] = bytes([round(color[0]), round(color[1]), round(color[2]), round(255 * a_bg)])
    return out


def presence(size, count=900, seed=59):
    rnd = random.Random(seed)
    acc = [[0.0, 0.0, 0.0] for _ in range(size * size)]
    for _ in range(count):
        ang = rnd.random() * math.tau
        rad = math.sqrt(rnd.random()) * size * 0.36
        cx, cy = size / 2 + math.cos(ang) * rad, size / 2 + math.sin(ang) * rad * 1.08
        glow = 0.25 + 0.75 * rnd.random()
        col = blend(BLUE, VIOLET, rnd.random())
        for y in range(max(0, int(cy) - 3), min(size, int(cy) + 4)):
            for x in range(max(0, int(cx) - 3), min(size, int(cx) + 4)):
                w = glow * math.exp(-((x - cx) ** 2 + (y - cy) ** 2) / 2.2)
                a = acc[y * size + x]
                for k in range(3):
                    a[k] += col[k] * w
    out = bytearray(size * size * 4)
    for i, (r, g, b) in enumerate(acc):
        peak = max(r, g, b)
        alpha = min(1.0, peak / 255.0)
        scale = 255.0 / peak if peak > 255 else 1.0
        out[i * 4:i * 4 + 4] = bytes([min(255, round(r * scale)), min(255, round(g * scale)),
                                      min(255, round(b * scale)), round(alpha * 255)])
    return out


def ico(png_bytes, size):
    header = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(png_bytes), 6 + 16)
    return header + entry + png_bytes


def main():
    brand = WEB / "brask-brand"
    for size in (180, 192, 512):
        (brand / f"icon-{size}.png").write_bytes(png(size, size, insignia(size)))
    small = png(32, 32, insignia(32))
    (brand / "favicon.ico").write_bytes(ico(small, 32))
    # The native windows' default icon: the favicon's own image.
    (brand / "icon-32.png").write_bytes(small)
    (WEB / "assets" / "tolva-consciousness.png").write_bytes(png(256, 256, presence(256)))


if __name__ == "__main__":
    main()
