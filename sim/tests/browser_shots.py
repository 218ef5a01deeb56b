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
import subprocess
import sys
import time
import urllib.parse
import urllib.request

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from websocket_client import TEXT, WebSocket  # noqa: E402


class CallFailed(Exception):
    pass


class DevTools:
    """Chromium's DevTools protocol: JSON calls over a WebSocket of text messages."""

    def __init__(self, ws_url, deadline):
        parts = urllib.parse.urlsplit(ws_url)
        self.ws = WebSocket(parts.hostname, parts.port, parts.path, timeout=30, deadline=deadline)
        self.next_id = 0

    def call(self, method, **params):
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}).encode(), TEXT)
        while True:
            answer = json.loads(self.ws.receive()[1])
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise CallFailed("%s: %s" % (method, answer["error"].get("message")))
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
         "--window-size=800,600", "--remote-debugging-port=0", url],
        stdout=subprocess.DEVNULL, stderr=open(os.path.join(profile, "chromium.log"), "w"),
        start_new_session=True)
    try:
        port = devtools_port(profile, browser, deadline)
        with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port, timeout=30) as answer:
            pages = [t for t in json.load(answer) if t.get("type") == "page"]
        if not pages:
            raise SystemExit("browser_shots: chromium has no page")
        page = DevTools(pages[0]["webSocketDebuggerUrl"], deadline)
        shot, refused = 0, ""
        while time.monotonic() < deadline:
            try:
                # The page at a screen's size, whatever room the headless window leaves it.
                page.call("Emulation.setDeviceMetricsOverride", width=800, height=600, deviceScaleFactor=1,
                          mobile=False)
                png = base64.b64decode(page.call("Page.captureScreenshot", format="png")["data"])
            except CallFailed as error:
                # Refused while the page is still being swapped in: the next second's try.
                refused = str(error)
            else:
                with open(out + ".part", "wb") as f:
                    f.write(png)
                os.rename(out + ".part", out)
                shot += 1
                print("shot %d" % shot, flush=True)
            time.sleep(1)
        if refused:
            raise SystemExit("browser_shots: out of time; last refusal: " + refused)
        raise SystemExit("browser_shots: out of time")
    except BrokenPipeError:
        # The caller has what it waited for.
        sys.stdout = None
    except (ConnectionError, TimeoutError, OSError, CallFailed) as error:
        raise SystemExit("browser_shots: %s" % error)
    finally:
        os.killpg(browser.pid, signal.SIGKILL)
        browser.wait()


if __name__ == "__main__":
    main()
