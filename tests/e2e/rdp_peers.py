#!/usr/bin/python3
"""Connections to an RDP server that never log on, as a host on the LAN can
make them. Usage: rdp_peers.py ADDRESS MODE [ARGUMENTS]
  silent SECONDS         one connection that sends nothing, kept open
  stall COUNT SECONDS    COUNT connections that each send an X.224 connection
                         request and nothing more, kept open
  reconnect COUNT        COUNT connections one after the other, with no gap:
                         each sends its request, reads the answer and closes;
                         prints how many were answered
  storm COUNT            COUNT rounds of connect-and-close, random bytes and
                         a request followed by bytes that are no TLS
  flood KIND RATE [SOURCE...]
                         RATE connections a second, until ended, each sending
                         nothing (KIND silent), an X.224 connection request
                         (x224) or one and a TLS ClientHello (tls), and each
                         kept open until the server closes it, each from the
                         next SOURCE address (default: the unit's own); every
                         second prints how many it made and how many the
                         server closed
Prints one line when its connections are made (or counted) and flushes it."""
import os
import selectors
import socket
import struct
import sys
import time

PORT = 3389
# TPKT header, X.224 connection request, RDP negotiation request for TLS.
REQUEST = bytes([3, 0, 0, 19, 14, 0xE0, 0, 0, 0, 0, 0, 1, 0, 8, 0, 1, 0, 0, 0])


def client_hello():
    """A TLS 1.2 ClientHello as a TLS client sends it first."""
    suites = bytes([0xC0, 0x2F, 0xC0, 0x30, 0x00, 0x9C, 0x00, 0x2F])
    body = (bytes([3, 3]) + os.urandom(32) + bytes([0]) + struct.pack(">H", len(suites)) + suites +
            bytes([1, 0]) + struct.pack(">H", 0))
    handshake = bytes([1]) + struct.pack(">I", len(body))[1:] + body
    return bytes([0x16, 3, 1]) + struct.pack(">H", len(handshake)) + handshake


def flood(address, kind, rate, sources):
    first = {"silent": b"", "x224": REQUEST, "tls": REQUEST + client_hello()}[kind]
    chosen = selectors.DefaultSelector()
    made = closed = 0
    start = time.monotonic()
    report = start + 1
    while True:
        due = start + made / rate
        now = time.monotonic()
        if now >= due:
            try:
                source = (sources[made % len(sources)], 0) if sources else None
                sock = socket.create_connection((address, PORT), timeout=2, source_address=source)
                if first:
                    sock.sendall(first)
                sock.setblocking(False)
                chosen.register(sock, selectors.EVENT_READ)
            except OSError:
                pass
            made += 1
            continue
        if now >= report:
            print("made %d closed %d" % (made, closed), flush=True)
            report += 1
        for key, _ in chosen.select(min(due, report) - now):
            try:
                data = key.fileobj.recv(4096)
            except OSError:
                data = b""
            if not data:
                chosen.unregister(key.fileobj)
                key.fileobj.close()
                closed += 1


def connect(address):
    return socket.create_connection((address, PORT), timeout=20)


def answered(sock):
    """Whether an X.224 connection confirm arrives within the time-out."""
    data = b""
    try:
        while len(data) < 7:
            chunk = sock.recv(64)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    return len(data) >= 7 and data[0] == 3 and data[5] == 0xD0


def main():
    address, mode = sys.argv[1], sys.argv[2]
    if mode == "silent":
        sock = connect(address)
        print("connected", flush=True)
        time.sleep(float(sys.argv[3]))
        sock.close()
    elif mode == "stall":
        socks = []
        for _ in range(int(sys.argv[3])):
            sock = connect(address)
            sock.sendall(REQUEST)
            socks.append(sock)
        print("stalled %d" % len(socks), flush=True)
        time.sleep(float(sys.argv[4]))
    elif mode == "reconnect":
        count = int(sys.argv[3])
        served = 0
        for _ in range(count):
            with connect(address) as sock:
                sock.sendall(REQUEST)
                served += answered(sock)
        print("answered %d of %d" % (served, count), flush=True)
    elif mode == "storm":
        for _ in range(int(sys.argv[3])):
            connect(address).close()
            with connect(address) as sock:
                sock.sendall(os.urandom(256))
            with connect(address) as sock:
                sock.sendall(REQUEST)
                answered(sock)
                sock.sendall(bytes([0x16, 3, 1, 0, 40]) + os.urandom(40))
        print("storm done", flush=True)
    elif mode == "flood":
        flood(address, sys.argv[3], float(sys.argv[4]), sys.argv[5:])
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
