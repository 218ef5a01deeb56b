#!/usr/bin/python3 -I
"""What a browser's VNC client does, without the browser: connects to a
unit's screen through its websockify address, clicks at X,Y and types TEXT
followed by Return.

Usage: vnc_keys.py <http address of the screen page> X Y TEXT
"""
import base64
import os
import socket
import struct
import sys
import urllib.parse


class Rfb:
    """RFB over a WebSocket of binary frames, as noVNC speaks it."""

    def __init__(self, url):
        parts = urllib.parse.urlsplit(url)
        self.sock = socket.create_connection((parts.hostname, parts.port), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET /websockify HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                           "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: binary\r\n\r\n"
                           % (parts.netloc, key)).encode())
        self.raw = b""
        while b"\r\n\r\n" not in self.raw:
            self.raw += self.recv_raw()
        head, self.raw = self.raw.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 101"):
            raise SystemExit("vnc_keys: no WebSocket: %r" % head.split(b"\r\n")[0])
        self.buffer = b""

    def recv_raw(self):
        data = self.sock.recv(65536)
        if not data:
            raise SystemExit("vnc_keys: the screen closed the connection")
        return data

    def raw_read(self, size):
        while len(self.raw) < size:
            self.raw += self.recv_raw()
        data, self.raw = self.raw[:size], self.raw[size:]
        return data

    def read(self, size):
        while len(self.buffer) < size:
            first, second = self.raw_read(2)
            length = second & 0x7F
            if length == 126:
                length = struct.unpack(">H", self.raw_read(2))[0]
            elif length == 127:
                length = struct.unpack(">Q", self.raw_read(8))[0]
            payload = self.raw_read(length)
            if first & 0x0F == 0x8:
                raise SystemExit("vnc_keys: the screen closed the connection")
            if first & 0x0F in (0x0, 0x2):
                self.buffer += payload
        data, self.buffer = self.buffer[:size], self.buffer[size:]
        return data

    def send(self, data):
        mask = os.urandom(4)
        header = bytes([0x82, 0x80 | len(data)]) if len(data) < 126 else \
            bytes([0x82, 0x80 | 126]) + struct.pack(">H", len(data))
        self.sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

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
    rfb.sock.close()


if __name__ == "__main__":
    main()
