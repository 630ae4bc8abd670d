#!/usr/bin/env python3
"""Hand-made seeds for the png_inflate fuzz target, next to the ones
make_fuzz_corpus writes: pngs as other programs write them, and damage at
the places where the ISA-L reader must give the png back to libpng.

    make_png_inflate_seeds.py FOLDER   (writes FOLDER/made-*.png)
"""
import os
import struct
import sys
import zlib


def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


def png(width, height, depth, color, stream, interlace=0, before=b"", after=b"", idat_size=None,
        extra=b""):
    ihdr = struct.pack(">IIBBBBB", width, height, depth, color, 0, 0, interlace)
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + before
    idat_size = idat_size or max(1, len(stream))
    for at in range(0, len(stream), idat_size):
        out += chunk(b"IDAT", stream[at:at + idat_size])
    return out + extra + after + chunk(b"IEND", b"")


def rows(width, height, bpp, filters=(0, 1, 2, 3, 4)):
    raw = b""
    for y in range(height):
        raw += bytes([filters[y % len(filters)]])
        raw += bytes(((x * 7 + y * 13) ^ (x * y)) & 255 for x in range(width * bpp))
    return raw


def adam7(width, height, bpp):
    passes = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2),
              (0, 1, 1, 2)]
    raw = b""
    for x0, y0, dx, dy in passes:
        w = (width - x0 + dx - 1) // dx if width > x0 else 0
        h = (height - y0 + dy - 1) // dy if height > y0 else 0
        if w and h:
            raw += rows(w, h, bpp, filters=(0, 1))
    return raw


class Bits:
    """Deflate bits, least significant first."""

    def __init__(self):
        self.out = bytearray()
        self.used = 8

    def put(self, value, count):
        for i in range(count):
            if self.used == 8:
                self.out.append(0)
                self.used = 0
            self.out[-1] |= ((value >> i) & 1) << self.used
            self.used += 1

    def code(self, code, length):  # a Huffman code goes in from its first bit
        for i in range(length - 1, -1, -1):
            self.put((code >> i) & 1, 1)


def canonical(lengths):
    codes, code = {}, 0
    for length in range(1, 16):
        for symbol in sorted(lengths):
            if lengths[symbol] == length:
                codes[symbol] = (code, length)
                code += 1
        code <<= 1
    return codes


def handmade(raw, literal, distance, code_lengths):
    """A zlib stream of raw (whose first byte must be 0) whose first block is
    dynamic with the given code lengths, which may leave codes unassigned;
    zlib deflates the rest after an empty stored block."""
    sequence = [0] * 258
    for symbol, length in literal.items():
        sequence[symbol] = length
    sequence[257] = distance.get(0, 0)
    if 1 in distance:
        sequence.append(distance[1])
    codes = canonical(code_lengths)
    bits = Bits()
    bits.put(0, 1)
    bits.put(2, 2)
    bits.put(0, 5)
    bits.put(len(sequence) - 258, 5)
    bits.put(15, 4)
    for symbol in (16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15):
        bits.put(code_lengths.get(symbol, 0), 3)
    i = 0
    while i < len(sequence):
        run = 0
        while i + run < len(sequence) and sequence[i + run] == 0 and run < 138:
            run += 1
        if run >= 11:
            bits.code(*codes[18])
            bits.put(run - 11, 7)
            i += run
            continue
        bits.code(*codes[sequence[i]])
        i += 1
    literal_codes = canonical(literal)
    bits.code(*literal_codes[raw[0]])
    bits.code(*literal_codes[256])
    bits.put(0, 3)
    deflater = zlib.compressobj(6, zlib.DEFLATED, -15)
    rest = deflater.compress(raw[1:]) + deflater.flush()
    return (b"\x78\x01" + bytes(bits.out) + b"\0\0\xff\xff" + rest
            + struct.pack(">I", zlib.adler32(raw)))


def flushed(raw, every, mode):
    """zlib's deflate of raw, flushed with mode every `every` bytes; the
    offsets of the flush points."""
    c = zlib.compressobj(6)
    out, marks = b"", []
    for at in range(0, len(raw), every):
        out += c.compress(raw[at:at + every])
        if at + every < len(raw):
            out += c.flush(mode)
            marks.append(len(out))
    return out + c.flush(), marks


def png_marked(width, height, depth, color, stream_marks, idat_size=60):
    """IDATs of idat_size bytes, but the one before each mark ends there: the
    shorter IDAT the png reader takes as the start of a segment."""
    stream, marks = stream_marks
    ihdr = struct.pack(">IIBBBBB", width, height, depth, color, 0, 0, 0)
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr)
    at = 0
    while at < len(stream):
        end = min([len(stream), at + idat_size] + [m for m in marks if m > at])
        out += chunk(b"IDAT", stream[at:end])
        at = end
    return out + chunk(b"IEND", b"")


def main(folder):
    w, h = 9, 7
    plain = rows(w, h, 3)
    seeds = {
        "many-idats": png(w, h, 8, 2, zlib.compress(plain), idat_size=5),
        "empty-idat-between": (lambda s: png(w, h, 8, 2, b"")[:-len(chunk(b"IEND", b""))]
                               .replace(chunk(b"IDAT", b""), b"") + chunk(b"IDAT", s[:30])
                               + chunk(b"IDAT", b"") + chunk(b"IDAT", s[30:])
                               + chunk(b"IEND", b""))(zlib.compress(plain)),
        "ancillary-chunks": png(w, h, 8, 6, zlib.compress(rows(w, h, 4)),
                                before=chunk(b"tEXt", b"k\0v") + chunk(b"gAMA", b"\0\0\xb1\x8f"),
                                after=chunk(b"tIME", b"\x07\xea\x0c\x0d\x05\x1e\x00")),
        "interlaced": png(w, h, 8, 2, zlib.compress(adam7(w, h, 3)), interlace=1),
        "palette": png(w, h, 4, 3, zlib.compress(rows((w + 1) // 2, h, 1)),
                       before=chunk(b"PLTE", bytes(range(48)))),
        "gray16": png(w, h, 16, 0, zlib.compress(rows(w, h, 2))),
        "small-window": png(w, h, 16, 2, (lambda c: c.compress(rows(w, h, 6)) + c.flush())(
            zlib.compressobj(9, zlib.DEFLATED, 9))),
        "junk-after-stream": png(w, h, 8, 2, zlib.compress(plain) + b"junk"),
        "wrong-checksum": png(w, h, 8, 2, zlib.compress(plain)[:-1] + b"\0"),
        "stream-cut-short": png(w, h, 8, 2, zlib.compress(plain)[:-3]),
        "trailing-empty-idat": png(w, h, 8, 2, zlib.compress(plain), extra=chunk(b"IDAT", b"")),
        "rgb16-filters": png(w, h, 16, 2, zlib.compress(rows(w, h, 6), 1)),
        "rgba16-stored": png(w, h, 16, 6, zlib.compress(rows(w, h, 8), 0), idat_size=100),
        # Huffman code sets built by hand: complete, and leaving codes
        # unassigned (which zlib refuses, and so must the ISA-L path).
        "complete-codes": png(w, h, 8, 2, handmade(plain, {0: 2, 1: 2, 2: 2, 256: 2}, {},
                                                   {0: 2, 1: 2, 2: 2, 18: 2})),
        "incomplete-literal-code": png(w, h, 8, 2, handmade(plain, {0: 2, 1: 2, 256: 2}, {},
                                                            {0: 2, 1: 2, 2: 2, 18: 2})),
        "incomplete-distance-code": png(w, h, 8, 2, handmade(
            plain, {0: 2, 1: 2, 2: 2, 256: 2}, {0: 2, 1: 2}, {0: 2, 1: 2, 2: 2, 18: 2})),
        # Restart points as another program makes them (full flushes), and
        # marks where the stream reaches back before them (sync flushes).
        "full-flush-marks": png_marked(24, 20, 8, 2, flushed(rows(24, 20, 3), 300,
                                                             zlib.Z_FULL_FLUSH)),
        "sync-flush-marks": png_marked(24, 20, 8, 2, flushed(rows(24, 20, 3), 300,
                                                             zlib.Z_SYNC_FLUSH)),
        "rgba16-full-flush-marks": png_marked(10, 12, 16, 6, flushed(rows(10, 12, 8), 250,
                                                                     zlib.Z_FULL_FLUSH), 40),
    }
    for name, data in seeds.items():
        with open(os.path.join(folder, "made-" + name + ".png"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
