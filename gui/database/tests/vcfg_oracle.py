#!/usr/bin/python3 -IS
"""An independent reading of configuration export files (".vcfg"), written
from the format's description alone, for the cipher's tests to check against.

  vcfg_oracle.py decode KEYHEX < file.vcfg      prints the plain bytes
  vcfg_oracle.py encode KEYHEX MODE < plain     prints Base64 text; MODE is
      "plain", "checksum", "hash", "compressed-checksum" or "compressed-hash"

decode exits 0 with the plain bytes, 2 for a wrong version, 3 for failed
integrity, 4 for input shorter than three bytes.
"""

import base64
import hashlib
import os
import struct
import sys
import zlib


def crc16_x25(data):
    """The 16-bit CRC of ISO 3309 (reflected 0x1021, initial 0xffff, result
    inverted): what Qt's qChecksum computes."""
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return crc ^ 0xFFFF


def key_parts(key_hex):
    key = int(key_hex, 16)
    return [(key >> (8 * i)) & 0xFF for i in range(8)]


def decode(key_hex, text):
    data = base64.b64decode(text, validate=True)
    if len(data) < 3:
        return 4, b""
    if data[0] != 3:
        return 2, b""
    flags = data[1]
    parts = key_parts(key_hex)
    body = bytearray()
    previous = 0
    for i, scrambled in enumerate(data[2:]):
        body.append(scrambled ^ previous ^ parts[i % 8])
        previous = scrambled
    rest = bytes(body[1:])
    if flags & 0x02:
        if len(rest) < 2:
            return 3, b""
        (stored,) = struct.unpack(">H", rest[:2])
        rest = rest[2:]
        if stored != crc16_x25(rest):
            return 3, b""
    elif flags & 0x04:
        if len(rest) < 20:
            return 3, b""
        stored, rest = rest[:20], rest[20:]
        if stored != hashlib.sha1(rest).digest():
            return 3, b""
    if flags & 0x01:
        (length,) = struct.unpack(">I", rest[:4])
        rest = zlib.decompress(rest[4:]) if length else b""
        if len(rest) != length:
            return 3, b""
    return 0, rest


def encode(key_hex, mode, plain):
    flags = 0
    payload = plain
    if mode.startswith("compressed-"):
        payload = struct.pack(">I", len(plain)) + zlib.compress(plain, 9)
        flags |= 0x01
        mode = mode[len("compressed-"):]
    if mode == "checksum":
        field = struct.pack(">H", crc16_x25(payload))
        flags |= 0x02
    elif mode == "hash":
        field = hashlib.sha1(payload).digest()
        flags |= 0x04
    elif mode == "plain":
        field = b""
    else:
        raise SystemExit("unknown mode " + mode)
    body = os.urandom(1) + field + payload
    parts = key_parts(key_hex)
    out = bytearray()
    previous = 0
    for i, byte in enumerate(body):
        previous = byte ^ parts[i % 8] ^ previous
        out.append(previous)
    return base64.b64encode(bytes([3, flags]) + bytes(out))


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "decode":
        status, plain = decode(sys.argv[2], sys.stdin.buffer.read().strip())
        sys.stdout.buffer.write(plain)
        return status
    if len(sys.argv) == 4 and sys.argv[1] == "encode":
        sys.stdout.buffer.write(encode(sys.argv[2], sys.argv[3], sys.stdin.buffer.read()))
        return 0
    raise SystemExit(__doc__)


if __name__ == "__main__":
    sys.exit(main())
