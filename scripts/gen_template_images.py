#!/usr/bin/env python3
"""Writes src/template_images.h: the images and the Flash movie of the built-in templates.

Every image is drawn here from simple shapes and a small pixel font, LZW-coded as a GIF89a file
and brought to its fixed size with a comment block (the pages and forms rely on those sizes).
The Flash movie is an uncompressed version 4 movie: a grey stage and one frame.

Usage: scripts/gen_template_images.py [output path]
"""
import os
import struct
import sys

# ---------------------------------------------------------------- GIF writing


def lzw_encode(pixels, min_code_size):
    clear = 1 << min_code_size
    eoi = clear + 1
    out = bytearray()
    acc = 0
    nbits = 0
    code_size = min_code_size + 1

    def emit(code):
        nonlocal acc, nbits
        acc |= code << nbits
        nbits += code_size
        while nbits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            nbits -= 8

    table = {(i,): i for i in range(clear)}
    next_code = eoi + 1
    emit(clear)
    w = ()
    for p in pixels:
        wp = w + (p,)
        if wp in table:
            w = wp
            continue
        emit(table[w])
        if next_code < 4096:
            table[wp] = next_code
            next_code += 1
            if next_code > (1 << code_size) and code_size < 12:
                code_size += 1
        else:
            emit(clear)
            table = {(i,): i for i in range(clear)}
            next_code = eoi + 1
            code_size = min_code_size + 1
        w = (p,)
    if w:
        emit(table[w])
    emit(eoi)
    if nbits:
        out.append(acc & 0xFF)
    return bytes(out)


def sub_blocks(data):
    out = bytearray()
    for i in range(0, len(data), 255):
        chunk = data[i:i + 255]
        out.append(len(chunk))
        out += chunk
    out.append(0)
    return bytes(out)


def comment_block(size):
    """A comment extension of exactly `size` bytes (at least 4)."""
    assert size >= 4
    text_len = size - 3  # 0x21 0xFE ... 0x00
    blocks = 0
    while True:
        blocks = (text_len - blocks + 254) // 255
        if blocks + (text_len - blocks) == text_len:
            break
    data_len = text_len - blocks
    # Recompute the block count for the data length actually written.
    while (data_len + 254) // 255 + data_len != text_len:
        data_len -= 1
    text = (b"FernWatch built-in image. " * (data_len // 26 + 1))[:data_len]
    block = b"\x21\xFE" + sub_blocks(text)
    assert len(block) == size, (len(block), size)
    return block


def gif(width, height, palette, pixels, transparent, size):
    assert len(pixels) == width * height
    bits = 1
    while (1 << bits) < len(palette):
        bits += 1
    palette = palette + [(0, 0, 0)] * ((1 << bits) - len(palette))
    min_code_size = max(2, bits)
    head = b"GIF89a" + struct.pack("<HHBBB", width, height, 0x80 | 0x70 | (bits - 1), 0, 0)
    head += b"".join(bytes(c) for c in palette)
    if transparent is not None:
        head += b"\x21\xF9\x04\x01\x00\x00" + bytes([transparent]) + b"\x00"
    image = b"\x2C" + struct.pack("<HHHHB", 0, 0, width, height, 0)
    image += bytes([min_code_size]) + sub_blocks(lzw_encode(pixels, min_code_size))
    bare = len(head) + len(image) + 1
    pad = size - bare
    assert pad == 0 or pad >= 4, (size, bare)
    return head + (comment_block(pad) if pad else b"") + image + b"\x3B"


# ---------------------------------------------------------------- drawing

FONT = {  # 5 by 7 glyphs, rows top to bottom
    "F": ["11111", "10000", "10000", "11110", "10000", "10000", "10000"],
    "W": ["10001", "10001", "10001", "10101", "10101", "10101", "01010"],
    "a": ["00000", "00000", "01110", "00001", "01111", "10001", "01111"],
    "c": ["00000", "00000", "01110", "10000", "10000", "10001", "01110"],
    "e": ["00000", "00000", "01110", "10001", "11111", "10000", "01110"],
    "h": ["10000", "10000", "10110", "11001", "10001", "10001", "10001"],
    "n": ["00000", "00000", "10110", "11001", "10001", "10001", "10001"],
    "r": ["00000", "00000", "10110", "11001", "10000", "10000", "10000"],
    "t": ["01000", "01000", "11100", "01000", "01000", "01001", "00110"],
}


def canvas(w, h, fill):
    return [[fill] * w for _ in range(h)]


def text(img, s, x, y, scale, color):
    for ch in s:
        glyph = FONT[ch]
        for gy, row in enumerate(glyph):
            for gx, bit in enumerate(row):
                if bit == "1":
                    for dy in range(scale):
                        for dx in range(scale):
                            img[y + gy * scale + dy][x + gx * scale + dx] = color
        x += 6 * scale


def frond(img, cx, top, bottom, stem, leaf):
    """A fern frond: a stem with leaflets that shorten towards the tip."""
    for y in range(top, bottom):
        img[y][cx] = stem
        reach = (y - top) * 9 // (bottom - top) + 1
        if (y - top) % 3 == 0:
            for d in range(1, reach + 1):
                yy = y - d // 2
                if 0 <= yy < len(img):
                    img[yy][cx - d] = leaf
                    img[yy][cx + d] = leaf


def flatten(img):
    return [p for row in img for p in row]


def logo(with_shade):
    # 0 transparent or background, 1 stem, 2 leaf, 3 text, 4 shade
    w, h = 195, 42
    img = canvas(w, h, 0)
    frond(img, 10, 4, 39, 1, 2)
    frond(img, 22, 8, 39, 1, 2)
    if with_shade:
        for y in range(h):
            for x in range(34, w):
                if (x + y) % 7 == 0 and y > 30:
                    img[y][x] = 4
    text(img, "FernWatch", 34, 11, 3, 3)
    return flatten(img)


def arrow(up):
    w = h = 27
    img = canvas(w, h, 0)
    for i in range(9):
        y = 8 + i if up else 18 - i
        for x in range(13 - i, 14 + i):
            img[y][x] = 1
    return flatten(img)


def checkered():
    return [1 if (x + y) % 2 == 0 else 0 for y in range(4) for x in range(4)]


# ---------------------------------------------------------------- Flash movie


def swf(size, width_px, height_px):
    def tag(code, body):
        if len(body) < 63:
            return struct.pack("<H", (code << 6) | len(body)) + body
        return struct.pack("<HI", (code << 6) | 0x3F, len(body)) + body

    nbits = 15
    values = [0, width_px * 20, 0, height_px * 20]
    bitstr = format(nbits, "05b") + "".join(format(v, "0%db" % nbits) for v in values)
    bitstr += "0" * (-len(bitstr) % 8)
    rect = bytes(int(bitstr[i:i + 8], 2) for i in range(0, len(bitstr), 8))
    head_rest = rect + struct.pack("<HH", 12 << 8, 1)
    body = tag(9, bytes([0xC0, 0xC0, 0xC0]))
    tail = tag(1, b"") + tag(0, b"")
    fixed = 8 + len(head_rest) + len(body) + len(tail)
    label_len = size - fixed - 6  # long tag header
    label = (b"blocked content " * (label_len // 16 + 1))[:label_len - 1] + b"\x00"
    body += tag(43, label)
    movie = b"FWS" + bytes([4]) + struct.pack("<I", size) + head_rest + body + tail
    assert len(movie) == size, len(movie)
    return movie


# ---------------------------------------------------------------- output

GREEN = [(255, 255, 255), (34, 85, 34), (76, 153, 60), (40, 60, 40), (200, 220, 200)]


def images():
    return [
        ("TINYGIF", gif(1, 1, [(0, 0, 0), (255, 255, 255)], [0], 0, 43)),
        ("LOGO1", gif(195, 42, GREEN, logo(True), 0, 4554)),
        ("LOGO", gif(195, 42, GREEN, logo(False), None, 2768)),
        ("CHECKEREDGIF", gif(4, 4, [(255, 255, 255), (192, 192, 192)], checkered(), 0, 64)),
        ("TINYSWF", swf(327, 32, 32)),
        ("UPARROW", gif(27, 27, [(255, 255, 255), (60, 60, 60)], arrow(True), 0, 96)),
        ("DOWNARROW", gif(27, 27, [(255, 255, 255), (60, 60, 60)], arrow(False), 0, 97)),
    ]


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "src",
                                                              "template_images.h")
    lines = ["#pragma once", "", "// Generated by scripts/gen_template_images.py; do not edit.", "",
             "#include <cstddef>", ""]
    for name, data in images():
        lines.append("constexpr unsigned char IMAGE_%s[%d] = {" % (name, len(data)))
        for i in range(0, len(data), 16):
            lines.append("    " + ", ".join("0x%02x" % b for b in data[i:i + 16]) + ",")
        lines.append("};")
        lines.append("")
    with open(path, "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
