#!/usr/bin/env python3
"""Writes app/MAINICON.ico: one 32x32 image, 4 bpp with the 16-colour VGA palette.

ImageMagick writes icons as 32-bit images, and the Windows resource needs a
palette image, so the file is assembled here byte by byte.
With --png SIZE it draws the same picture at SIZE x SIZE for the desktop's
larger icons instead: the same shapes and colours, edges smoothed by
sampling each pixel 4 x 4 times.
Usage: make-icon.py OUT.ico
       make-icon.py --png SIZE OUT.png
       make-icon.py --check-png SIZE FILE.png
"""
import math
import struct
import sys
import zlib

# Standard 16-colour palette (R, G, B).
PALETTE = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0),
    (0, 0, 128), (128, 0, 128), (0, 128, 128), (192, 192, 192),
    (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0),
    (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]
BLACK, NAVY, GREY, BLUE, YELLOW, WHITE = 0, 4, 8, 12, 11, 15
SIZE = 32
TRANSPARENT = None


def pixel(x, y):
    """A blue disc carrying a yellow anticlockwise 'reset' arrow."""
    cx = cy = 15.5
    dx, dy = x - cx, y - cy
    r = math.hypot(dx, dy)
    if r > 15.5:
        return TRANSPARENT
    if r > 14.2:
        return NAVY
    # Angle in degrees, 0 = right, counting anticlockwise on screen.
    a = math.degrees(math.atan2(-dy, dx)) % 360
    # The ring runs anticlockwise from 100 deg round to 20 deg.
    if 6.5 <= r <= 10.5 and not (20 <= a < 100):
        return YELLOW
    # Arrowhead at the 20 deg end, pointing along the direction of travel.
    end = math.radians(20)
    mid = 8.5
    px, py = cx + mid * math.cos(end), cy - mid * math.sin(end)
    tx, ty = -math.sin(end), -math.cos(end)
    u = (x - px) * tx + (y - py) * ty
    v = (x - px) * -ty + (y - py) * tx
    if -0.5 <= u <= 6.5 and abs(v) <= 6.5 * (1 - (u + 0.5) / 7):
        return YELLOW
    return BLUE


def render(size):
    """The picture at size x size as PNG scanlines: RGBA rows, each behind a filter byte."""
    samples = 4
    scale = SIZE / size
    raw = bytearray()
    for y in range(size):
        raw.append(0)  # filter type None for every row
        for x in range(size):
            r = g = b = covered = 0
            for sy in range(samples):
                for sx in range(samples):
                    # Pixel centres of the 32x32 design sit on whole numbers.
                    u = (x + (sx + 0.5) / samples) * scale - 0.5
                    v = (y + (sy + 0.5) / samples) * scale - 0.5
                    index = pixel(u, v)
                    if index is None:
                        continue
                    pr, pg, pb = PALETTE[index]
                    r, g, b, covered = r + pr, g + pg, b + pb, covered + 1
            if covered:
                raw += bytes((round(r / covered), round(g / covered), round(b / covered),
                              round(255 * covered / samples ** 2)))
            else:
                raw += bytes(4)
    return bytes(raw)


def write_png(out, size):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    with open(out, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                chunk(b"IDAT", zlib.compress(render(size), 9)) + chunk(b"IEND", b""))


def check_png(path, size):
    """Whether the PNG at path, as this script writes it, holds the picture at size (compressor aside)."""
    data = open(path, "rb").read()
    at, idat = 8, b""
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        if kind == b"IDAT":
            idat += data[at + 8:at + 8 + length]
        at += 12 + length
    return zlib.decompress(idat) == render(size)


def main():
    if sys.argv[1] == "--png":
        write_png(sys.argv[3], int(sys.argv[2]))
        return
    if sys.argv[1] == "--check-png":
        if not check_png(sys.argv[3], int(sys.argv[2])):
            sys.exit(f"{sys.argv[3]} is not the picture at {sys.argv[2]} x {sys.argv[2]}: run make-icon.py --png")
        return
    out = sys.argv[1]
    rows = [[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]
    xor = bytearray()
    mask = bytearray()
    for y in reversed(range(SIZE)):  # DIB rows run bottom-up
        row = rows[y]
        for x in range(0, SIZE, 2):
            hi = row[x] if row[x] is not None else BLACK
            lo = row[x + 1] if row[x + 1] is not None else BLACK
            xor.append((hi << 4) | lo)
        bits = 0
        for x in range(SIZE):
            bits = (bits << 1) | (1 if row[x] is None else 0)
        mask += struct.pack(">I", bits)  # 32 px = 4 bytes, already DWORD-aligned
    palette = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in PALETTE)
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 4, 0,
                         len(xor) + len(mask), 0, 0, 16, 0)
    image = header + palette + bytes(xor) + bytes(mask)
    icondir = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 16, 0, 1, 4, len(image), 6 + 16)
    with open(out, "wb") as f:
        f.write(icondir + entry + image)


if __name__ == "__main__":
    main()
