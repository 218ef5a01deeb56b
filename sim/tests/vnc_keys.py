#!/usr/bin/python3 -I
"""What a browser's VNC client does, without the browser: connects to a
unit's screen through its websockify address, clicks at X,Y and types TEXT
followed by Return.

Usage: vnc_keys.py <http address of the screen page> X Y TEXT
"""
import os
import struct
import sys
import urllib.parse

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from websocket_client import WebSocket  # noqa: E402


class Rfb:
    """RFB over a WebSocket of binary frames, as noVNC speaks it."""

    def __init__(self, url):
        parts = urllib.parse.urlsplit(url)
        try:
            self.ws = WebSocket(parts.hostname, parts.port, "/websockify", protocol="binary")
        except (ConnectionError, OSError) as error:
            raise SystemExit("vnc_keys: %s" % error)
        self.buffer = b""

    def read(self, size):
        while len(self.buffer) < size:
            try:
                self.buffer += self.ws.receive()[1]
            except ConnectionError as error:
                raise SystemExit("vnc_keys: %s" % error)
        data, self.buffer = self.buffer[:size], self.buffer[size:]
        return data

    def send(self, data):
        self.ws.send(data)

    def handshake(self):
        version = self.read(12)
        if not version.startswith(b"RFB 003."):
            raise SystemExit("vnc_keys: not a VNC server: %r" % version)
        self.send(b"RFB 003.008\n")
        types = self.read(self.read(1)[0])
        if 1 not in types:
            raise SystemExit("vnc_keys: the screen asks for a password (types %r)" % list(types))
        self.send(b"\x01")
        if struct.unpack(">I", self.read(4))[0] != 0:
            raise SystemExit("vnc_keys: security handshake failed")
        self.send(b"\x01")  # shared
        width, height = struct.unpack(">HH", self.read(4))
        self.read(16)
        self.read(struct.unpack(">I", self.read(4))[0])
        return width, height

    def key(self, keysym):
        for down in (1, 0):
            self.send(struct.pack(">BBxxI", 4, down, keysym))

    def click(self, x, y):
        for mask in (1, 0):
            self.send(struct.pack(">BBHH", 5, mask, x, y))


def main():
    if len(sys.argv) != 5:
        raise SystemExit(__doc__)
    url, x, y, text = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    rfb = Rfb(url)
    width, height = rfb.handshake()
    print("screen %dx%d" % (width, height))
    rfb.click(x, y)
    for char in text:
        rfb.key(ord(char))
    rfb.key(0xFF0D)  # Return
    # The server has the events once it answers a request of ours.
    rfb.send(struct.pack(">BBHHHH", 3, 0, 0, 0, 1, 1))
    if rfb.read(1)[0] != 0:
        raise SystemExit("vnc_keys: unexpected answer")
    rfb.ws.close()


if __name__ == "__main__":
    main()
