"""The client side of a WebSocket (RFC 6455), as much as the simulator's
tests speak: one connection, whole messages in, masked messages out."""
import base64
import os
import socket
import struct
import time

TEXT = 0x1
BINARY = 0x2
CLOSE = 0x8


class WebSocket:
    def __init__(self, host, port, path, protocol=None, timeout=10, deadline=None):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.deadline = deadline
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                           "Sec-WebSocket-Version: 13\r\n%s\r\n"
                           % (path, host, port, key,
                              "Sec-WebSocket-Protocol: %s\r\n" % protocol if protocol else "")).encode())
        self.raw = b""
        while b"\r\n\r\n" not in self.raw:
            self.raw += self._recv()
        head, self.raw = self.raw.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 101"):
            raise ConnectionError("no WebSocket: %r" % head.split(b"\r\n")[0])

    def _recv(self):
        if self.deadline is not None and time.monotonic() > self.deadline:
            raise TimeoutError("out of time")
        data = self.sock.recv(1 << 20)
        if not data:
            raise ConnectionError("the peer closed the connection")
        return data

    def _read(self, size):
        while len(self.raw) < size:
            self.raw += self._recv()
        data, self.raw = self.raw[:size], self.raw[size:]
        return data

    def receive(self):
        """The next whole message: (opcode, payload). A close is an error."""
        payload, opcode = b"", None
        while True:
            first, second = self._read(2)
            length = second & 0x7F
            if length == 126:
                length = struct.unpack(">H", self._read(2))[0]
            elif length == 127:
                length = struct.unpack(">Q", self._read(8))[0]
            data = self._read(length)
            kind = first & 0x0F
            if kind == CLOSE:
                raise ConnectionError("the peer closed the connection")
            if kind in (TEXT, BINARY):
                opcode = kind
            if kind in (0x0, TEXT, BINARY):
                payload += data
                if first & 0x80:
                    return opcode, payload

    def send(self, data, opcode=BINARY):
        mask = os.urandom(4)
        if len(data) < 126:
            header = bytes([0x80 | opcode, 0x80 | len(data)])
        elif len(data) < 65536:
            header = bytes([0x80 | opcode, 0x80 | 126]) + struct.pack(">H", len(data))
        else:
            header = bytes([0x80 | opcode, 0x80 | 127]) + struct.pack(">Q", len(data))
        self.sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def close(self):
        self.sock.close()
