#!/usr/bin/env python3
"""Writes the image-codec test pictures into a folder with ImageMagick.

    make_images.py OUT_DIR --convert CONVERT

PNG in every colour type the decoders meet (grey, grey with alpha, RGB, RGBA, 16-bit RGB), a GIF
and two JPEGs, all of odd sizes so rows never happen to be aligned; beside the GIF its pixels as
ImageMagick reads them (RGBA bytes), and damaged files: a GIF whose first 13 bytes are a valid
screen header but whose data is not, a PNG cut in half, and the two files stb_image must not be
given (a JPEG with too many Huffman codes, one whose scan uses an undefined table, a 16-bit PNM).
"""

import argparse
import os
import subprocess
import sys


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--convert", required=True)
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)

    def at(name):
        return os.path.join(args.out, name)

    def convert(*argv):
        subprocess.run([args.convert] + list(argv), check=True)

    # A picture with structure in every channel: ramps and a pattern.
    pattern = ["-size", "37x23", "xc:", "-channel", "R", "-fx", "i/w", "-channel", "G", "-fx", "j/h",
               "-channel", "B", "-fx", "((i*j)%13)/13", "+channel"]
    convert(*pattern, "-depth", "8", "-define", "png:color-type=2", at("rgb.png"))
    convert(at("rgb.png"), "-alpha", "set", "-channel", "A", "-fx", "((i+j)%5)/4", "+channel",
            "-define", "png:color-type=6", at("rgba.png"))
    convert(at("rgb.png"), "-colorspace", "Gray", "-define", "png:color-type=0", "-define", "png:bit-depth=8",
            at("grey.png"))
    convert(at("rgba.png"), "-colorspace", "Gray", "-define", "png:color-type=4", at("ga.png"))
    convert(*pattern[:2], "xc:", "-depth", "16", "-channel", "R", "-fx", "(i*j)/(w*h)", "-channel", "G",
            "-fx", "j/h", "-channel", "B", "-fx", "((i+3*j)%17)/17", "+channel", "-define", "png:color-type=2",
            "-define", "png:bit-depth=16", at("rgb16.png"))
    convert(at("rgb.png"), "-colors", "32", at("pic.gif"))
    convert(at("pic.gif"), "-depth", "8", "rgba:" + at("pic.gif.rgba"))
    convert(at("rgb.png"), "-quality", "90", at("pic.jpg"))
    convert(at("rgb.png"), "-colorspace", "Gray", "-quality", "90", at("grey.jpg"))
    # JPEGs of the other shapes stb_image reads: progressive, with restart markers and 2x2 chroma,
    # with a comment and an EXIF block before the frame; and an 8-bit PNM.
    convert(at("rgb.png"), "-interlace", "JPEG", "-quality", "80", at("prog.jpg"))
    convert(at("rgb.png"), "-sampling-factor", "2x2", "-define", "jpeg:restart-interval=1", at("rst.jpg"))
    convert(at("rgb.png"), "-set", "comment", "a comment with \xff\xc4 in it", "-quality", "70", at("com.jpg"))
    convert(at("rgb.png"), "-depth", "8", at("pic.ppm"))

    # "GIF88a" (a version stb_image refuses), a 321 x 200 logical screen, a global table of 2 << 5 entries, then nothing decodable.
    with open(at("broken.gif"), "wb") as f:
        f.write(b"GIF88a" + bytes([0x41, 0x01, 0xC8, 0x00, 0xF5, 0x07, 0x02]) + b"\x01" * 20)
    # SOI, then a Huffman table segment whose code counts add up to 2550 (cut after ten of them):
    # the file that makes Debian's stb_image write past its table.
    with open(at("dht_over_256.jpg"), "wb") as f:
        f.write(bytes([0xFF, 0xD8, 0xFF, 0xC4, 0x00, 0xFF, 0x00] + [0xFF] * 10))
    # The grey JPEG whose scan names Huffman tables 1, which the file never defines.
    with open(at("grey.jpg"), "rb") as f:
        grey = bytearray(f.read())
    sos = grey.index(b"\xff\xda")
    grey[sos + 6] = 0x11
    with open(at("undefined_table.jpg"), "wb") as f:
        f.write(bytes(grey))
    # A 16-bit PNM, which stb_image converts as bytes and then reads past its buffer.
    with open(at("pic16.ppm"), "wb") as f:
        f.write(b"P6 37 23 900\n" + bytes(37 * 23 * 6))
    with open(at("rgb.png"), "rb") as f:
        png = f.read()
    with open(at("cut.png"), "wb") as f:
        f.write(png[:len(png) // 2])
    return 0


if __name__ == "__main__":
    sys.exit(main())
