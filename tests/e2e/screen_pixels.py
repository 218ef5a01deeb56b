#!/usr/bin/python3
"""Checks a picture of a unit's screen (binary PPM on standard input), as a
person looking at it would: exit status 0 when it shows what was asked.
  bars    the whole screen shows four upright bars: red, green, blue, white
          (within RemoteFX's loss)
  green   the picture (a status cell) holds a green mark: the Online icon"""
import sys

BARS = ((255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255))


def read_ppm(data):
    fields, at = [], 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    if fields[0] != b"P6" or fields[3] != b"255":
        sys.exit("not an 8-bit PPM")
    width, height = int(fields[1]), int(fields[2])
    pixels = data[at + 1:]
    if len(pixels) < width * height * 3:
        sys.exit("short PPM")
    return width, height, lambda x, y: pixels[(y * width + x) * 3:(y * width + x) * 3 + 3]


def main():
    width, height, pixel = read_ppm(sys.stdin.buffer.read())
    if sys.argv[1] == "bars":
        for bar, colour in enumerate(BARS):
            for y in (height // 10, height // 2, height * 9 // 10):
                x = bar * width // 4 + width // 8
                if any(abs(got - want) > 24 for got, want in zip(pixel(x, y), colour)):
                    sys.exit("at %d,%d: %s" % (x, y, tuple(pixel(x, y))))
    elif sys.argv[1] == "green":
        marks = sum(1 for y in range(height) for x in range(width)
                    if pixel(x, y)[1] > pixel(x, y)[0] + 60 and pixel(x, y)[1] > pixel(x, y)[2] + 20)
        if marks < 6:
            sys.exit("no green mark")
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
