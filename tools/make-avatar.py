#!/usr/bin/env python3
"""Draws the default avatar (includes/img/pngegg.png): a grey head and
shoulders on a round teal badge, 256x256 RGBA, written with zlib alone."""
import math
import struct
import sys
import zlib

SIZE = 256


def pixel(x, y):
    cx = cy = SIZE / 2
    d = math.hypot(x + 0.5 - cx, y + 0.5 - cy)
    if d > SIZE / 2 - 2:
        return (0, 0, 0, 0)
    # soft ring and a vertical shade on the badge
    shade = int(20 * (y / SIZE))
    color = (32 - shade // 2, 150 - shade, 140 - shade, 255)
    if d > SIZE / 2 - 10:
        color = (20, 110, 104, 255)
    head = math.hypot(x - cx, y - SIZE * 0.40) < SIZE * 0.17
    body = (y > SIZE * 0.62 and
            ((x - cx) / (SIZE * 0.32)) ** 2 + ((y - SIZE * 0.86) / (SIZE * 0.26)) ** 2 < 1)
    if head or body:
        g = 236 - int(30 * (y / SIZE))
        color = (g, g, g, 255)
    return color


def chunk(kind, data):
    c = struct.pack(">I", len(data)) + kind + data
    return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def main(path):
    rows = b"".join(
        b"\x00" + b"".join(bytes(pixel(x, y)) for x in range(SIZE)) for y in range(SIZE))
    png = (b"\x89PNG\r\n\x1a\n"
           + chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(rows, 9))
           + chunk(b"IEND", b""))
    with open(path, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "includes/img/pngegg.png")
