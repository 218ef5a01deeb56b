#!/usr/bin/python3 -I
"""A person's browser on a page, photographed until told to stop: opens URL in
headless Chromium and, once a second, writes what the page shows to OUT (a
PNG, replaced whole each time) and prints "shot N". It ends when its output is
closed, after LIMIT seconds, or when the browser fails, and takes the browser
down with it.

Chromium's own --screenshot photographs the page after a budget of virtual
time, which runs on while a WebSocket's frames are still on their way; a
loaded machine then gets a page not yet drawn. Photographs taken by the
clock, until the caller has seen what it waits for, do not depend on that.

Usage: browser_shots.py <url> <out.png> <profile dir> [limit seconds]
"""
import base64
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import time
import urllib.parse
import urllib.request


class DevTools:
    """Chromium's DevTools protocol over a WebSocket of text frames."""

    def __init__(self, ws_url, deadline):
        parts = urllib.parse.urlsplit(ws_url)
        self.sock = socket.create_connection((parts.hostname, parts.port), timeout=30)
        self.deadline = deadline
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n"
                           % (parts.path, parts.netloc, key)).encode())
        self.raw = b""
        while b"\r\n\r\n" not in self.raw:
            self.raw += self.recv_raw()
        head, self.raw = self.raw.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 101"):
            raise SystemExit("browser_shots: no DevTools WebSocket: %r" % head.split(b"\r\n")[0])
        self.next_id = 0

    def recv_raw(self):
        if time.monotonic() > self.deadline:
            raise SystemExit("browser_shots: out of time")
        data = self.sock.recv(1 << 20)
        if not data:
            raise SystemExit("browser_shots: the browser closed its DevTools connection")
        return data

    def raw_read(self, size):
        while len(self.raw) < size:
            self.raw += self.recv_raw()
        data, self.raw = self.raw[:size], self.raw[size:]
        return data

    def message(self):
        payload = b""
        while True:
            first, second = self.raw_read(2)
            length = second & 0x7F
            if length == 126:
                length = struct.unpack(">H", self.raw_read(2))[0]
            elif length == 127:
                length = struct.unpack(">Q", self.raw_read(8))[0]
            payload += self.raw_read(length)
            if first & 0x0F == 0x8:
                raise SystemExit("browser_shots: the browser closed its DevTools connection")
            if first & 0x80:
                return json.loads(payload)

    def call(self, method, **params):
        self.next_id += 1
        data = json.dumps({"id": self.next_id, "method": method, "params": params}).encode()
        mask = os.urandom(4)
        if len(data) < 126:
            header = bytes([0x81, 0x80 | len(data)])
        elif len(data) < 65536:
            header = bytes([0x81, 0x80 | 126]) + struct.pack(">H", len(data))
        else:
            header = bytes([0x81, 0x80 | 127]) + struct.pack(">Q", len(data))
        self.sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))
        while True:
            answer = self.message()
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise SystemExit("browser_shots: %s: %s" % (method, answer["error"]))
                return answer["result"]


def devtools_port(profile, browser, deadline):
    """Chromium writes the port it listens on into its profile once it is up."""
    path = os.path.join(profile, "DevToolsActivePort")
    while time.monotonic() < deadline:
        if browser.poll() is not None:
            raise SystemExit("browser_shots: chromium ended with %d" % browser.returncode)
        try:
            with open(path) as f:
                line = f.readline().strip()
            if line:
                return int(line)
        except FileNotFoundError:
            pass
        time.sleep(0.1)
    raise SystemExit("browser_shots: chromium did not open its DevTools port")


def main():
    if len(sys.argv) not in (4, 5):
        raise SystemExit(__doc__)
    url, out, profile = sys.argv[1:4]
    deadline = time.monotonic() + (float(sys.argv[4]) if len(sys.argv) == 5 else 120)
    os.makedirs(profile, exist_ok=True)
    try:
        os.unlink(os.path.join(profile, "DevToolsActivePort"))
    except FileNotFoundError:
        pass
    browser = subprocess.Popen(
        ["chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--user-data-dir=" + profile,
         "--window-size=800,600", "--remote-debugging-port=0", "about:blank"],
        stdout=subprocess.DEVNULL, stderr=open(os.path.join(profile, "chromium.log"), "w"),
        start_new_session=True)
    try:
        port = devtools_port(profile, browser, deadline)
        with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port, timeout=30) as answer:
            pages = [t for t in json.load(answer) if t.get("type") == "page"]
        if not pages:
            raise SystemExit("browser_shots: chromium has no page")
        page = DevTools(pages[0]["webSocketDebuggerUrl"], deadline)
        # The page at a screen's size, whatever room the headless window leaves it.
        page.call("Emulation.setDeviceMetricsOverride", width=800, height=600, deviceScaleFactor=1, mobile=False)
        page.call("Page.navigate", url=url)
        shot = 0
        while time.monotonic() < deadline:
            png = base64.b64decode(page.call("Page.captureScreenshot", format="png")["data"])
            with open(out + ".part", "wb") as f:
                f.write(png)
            os.rename(out + ".part", out)
            shot += 1
            print("shot %d" % shot, flush=True)
            time.sleep(1)
        raise SystemExit("browser_shots: out of time")
    except BrokenPipeError:
        # The caller has what it waited for.
        sys.stdout = None
    finally:
        os.killpg(browser.pid, signal.SIGKILL)
        browser.wait()


if __name__ == "__main__":
    main()
