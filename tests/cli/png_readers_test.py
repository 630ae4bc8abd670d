#!/usr/bin/env python3
"""Pngs that pxc pack writes with --compression auto decode, with readers
other than libpng, to the same pixels as those written with standard.

    png_readers_test.py PXC

Readers: a png decoder written here over Python's zlib (every row filter,
chunk CRCs checked), and ImageMagick's convert when it is installed (its
absence is said and skipped). Both packages are also restored by pxc and
compared with the input. With SOURCE_DATE_EPOCH set, auto pngs written on
one thread and on two must be the same bytes.
"""
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib

PASSED = 0
FAILED = 0


def check(ok, what):
    global PASSED, FAILED
    if ok:
        PASSED += 1
    else:
        FAILED += 1
        print("FAILED:", what)


def chunks(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a png"
    at = 8
    while at < len(data):
        (length,) = struct.unpack(">I", data[at:at + 4])
        kind = data[at + 4:at + 8]
        body = data[at + 8:at + 8 + length]
        (crc,) = struct.unpack(">I", data[at + 8 + length:at + 12 + length])
        if zlib.crc32(kind + body) != crc:
            raise ValueError("bad CRC in " + kind.decode())
        yield kind, body
        at += 12 + length


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def decode(path):
    """(width, height, depth, color type, the unfiltered rows)."""
    with open(path, "rb") as f:
        data = f.read()
    idat = b""
    for kind, body in chunks(data):
        if kind == b"IHDR":
            width, height, depth, color, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert interlace == 0
        elif kind == b"IDAT":
            idat += body
    raw = zlib.decompress(idat)
    channels = {2: 3, 6: 4}[color]
    bpp = channels * depth // 8
    stride = width * bpp
    assert len(raw) == height * (stride + 1), "wrong stream length"
    out = bytearray()
    previous = bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        row = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = row[i - bpp] if i >= bpp else 0
            b = previous[i]
            c = previous[i - bpp] if i >= bpp else 0
            if kind == 1:
                row[i] = (row[i] + a) & 255
            elif kind == 2:
                row[i] = (row[i] + b) & 255
            elif kind == 3:
                row[i] = (row[i] + ((a + b) >> 1)) & 255
            elif kind == 4:
                row[i] = (row[i] + paeth(a, b, c)) & 255
            elif kind != 0:
                raise ValueError("unknown filter %d" % kind)
        out += row
        previous = row
    return width, height, depth, color, bytes(out)


def image_magick():
    for name in ("convert-im6.q16", "magick", "convert"):
        path = shutil.which(name)
        if not path:
            continue
        try:
            text = subprocess.run([path, "-version"], capture_output=True, text=True).stdout
        except OSError:
            continue
        if "ImageMagick" in text:
            return path
    return None


def magick_pixels(tool, path, depth, color):
    kind = "rgba" if color == 6 else "rgb"
    result = subprocess.run([tool, path, "-depth", str(depth), "-endian", "MSB", kind + ":-"],
                            capture_output=True)
    return result.stdout if result.returncode == 0 else None


def make_input(root):
    rng = random.Random(12)
    os.makedirs(os.path.join(root, "in", "text"))
    with open(os.path.join(root, "in", "noise.bin"), "wb") as f:
        f.write(bytes(rng.getrandbits(8) for _ in range(150000)))
    line = "worker %d handled request %d in %d ms\n"
    with open(os.path.join(root, "in", "log.txt"), "w") as f:
        f.write("".join(line % (i % 7, i * 31 % 1009, i % 97) for i in range(5000)))
    for i in range(5):
        with open(os.path.join(root, "in", "text", "note%d.txt" % i), "w") as f:
            f.write("note %d\n" % i * (i + 1))
    # Reading a file may move its last-access time, which a package stores:
    # one after both the last write and the last change stays put, so every
    # pack below sees the same times. Setting the times is itself a change,
    # stamped by the coarse kernel clock a little after `now` on a busy
    # machine, so the access time is put a minute ahead of it.
    now = time.time()
    for d, names, files in os.walk(os.path.join(root, "in")):
        for n in names + files:
            os.utime(os.path.join(d, n), (now + 60, now - 1000))
    os.utime(os.path.join(root, "in"), (now + 60, now - 1000))


def same_tree(a, b):
    left = sorted(os.path.relpath(os.path.join(d, n), a)
                  for d, _, names in os.walk(a) for n in names)
    right = sorted(os.path.relpath(os.path.join(d, n), b)
                   for d, _, names in os.walk(b) for n in names)
    if left != right:
        return False
    for name in left:
        with open(os.path.join(a, name), "rb") as x, open(os.path.join(b, name), "rb") as y:
            if x.read() != y.read():
                return False
    return True


def pack(pxc, root, label, args, env):
    out = os.path.join(root, label)
    os.makedirs(out)
    subprocess.run([pxc, "pack", "-q", "-o", out, os.path.join(root, "in")] + args, env=env,
                   check=True, stdout=subprocess.DEVNULL)
    pngs = sorted(os.path.join(d, n) for d, _, names in os.walk(out) for n in names
                  if n.endswith(".png"))
    return pngs


def main():
    pxc = sys.argv[1]
    tool = image_magick()
    if tool is None:
        print("ImageMagick not installed: its reader is skipped")
    env = dict(os.environ, SOURCE_DATE_EPOCH="1300000000")
    option_sets = [
        ("rgba16", []),
        ("rgb16_full", ["--no-alpha", "--full"]),
        ("rgba8_password", ["--bits", "8", "--password-stdin"]),
        # narrow, yet under the 16k rows ImageMagick's default policy allows
        ("rgb8_narrow", ["--bits", "8", "--no-alpha", "--width", "9"]),
    ]
    with tempfile.TemporaryDirectory() as root:
        make_input(root)
        for label, options in option_sets:
            args = ["--shape", "fixed-width"] + options
            if "--width" not in options:
                args += ["--width", "61"]
            if "--password-stdin" in options:
                # the password arrives on standard input
                def packed(name, extra):
                    out = os.path.join(root, label + name)
                    os.makedirs(out)
                    subprocess.run([pxc, "pack", "-q", "-o", out, os.path.join(root, "in")] +
                                   args + extra, env=env, input=b"secret\n", check=True,
                                   stdout=subprocess.DEVNULL)
                    return sorted(os.path.join(d, n) for d, _, names in os.walk(out)
                                  for n in names if n.endswith(".png"))
            else:
                def packed(name, extra):
                    return pack(pxc, root, label + name, args + extra, env)
            standard = packed("_standard", ["--compression", "standard"])
            auto1 = packed("_auto1", ["--compression", "auto", "--threads", "1"])
            auto2 = packed("_auto2", ["--threads", "2"])
            check(len(standard) == len(auto1) == len(auto2) and standard,
                  label + ": as many pngs")
            for s, a1, a2 in zip(standard, auto1, auto2):
                with open(a1, "rb") as x, open(a2, "rb") as y:
                    check(x.read() == y.read(), label + ": auto on 1 and 2 threads differs")
                ds, da = decode(s), decode(a1)
                check(ds == da, label + ": auto decodes to other pixels than standard")
                if tool:
                    ms = magick_pixels(tool, s, ds[2], ds[3])
                    ma = magick_pixels(tool, a1, da[2], da[3])
                    check(ma is not None and ma == ms == ds[4],
                          label + ": ImageMagick reads other pixels")
            for name, pngs in (("standard", standard), ("auto", auto1)):
                dest = os.path.join(root, label + "_restored_" + name)
                extra = {"input": b"secret\n"} if "--password-stdin" in options else {}
                subprocess.run([pxc, "unpack", "-q", "-d", dest] + pngs +
                               (["--password-stdin"] if extra else []), check=True,
                               stdout=subprocess.DEVNULL, **extra)
                restored = [os.path.join(dest, d, "in") for d in os.listdir(dest)]
                check(len(restored) == 1 and same_tree(os.path.join(root, "in"), restored[0]),
                      label + ": " + name + " restores other files")
    print("%d passed, %d failed" % (PASSED, FAILED))
    return 1 if FAILED else 0


if __name__ == "__main__":
    sys.exit(main())
