#!/usr/bin/python3
"""A web access server for the broker log-on tests, on loopback over HTTPS.

The log-on form's post is answered by a redirect that sets a session
cookie; the resource feed is given only to the same post repeated with that
cookie after the redirect (curl's --post302 with its cookie jar). Refused
credentials get the log-on form again. Every request is appended to the log
as one JSON line (method, path, cookie, form fields).

usage: broker_web_peer.py CERT KEY PORT_FILE LOG MODE
MODE: pool, nopool, nocontent, oddplayback, audio0, refuse, error, silent,
      slow (pool, each answer two seconds late), huge (a good log-on gets
      64 MB after its pool title, without a length)
"""
import http.server
import json
import ssl
import sys
import time
import urllib.parse

CERT, KEY, PORT_FILE, LOG, MODE = sys.argv[1:6]
USER = "CORP\\alice"
PASSWORD = "p'w &x=1"

LOGON_FORM = b"""<html><body><form method="post" action="login.aspx">
<input name="DomainUserName" type="text"/>
<input name="UserPass" type="password"/>
</form></body></html>
"""


def feed():
    playback = {"oddplayback": "videoplaybackmode%3Ai", "audio0": "videoplaybackmode%3Ai%3A0"}.get(
        MODE, "videoplaybackmode%3Ai%3A1")
    lines = ["<ResourceCollection>"]
    if MODE != "nopool":
        lines.append('  Title="Pool 1"')
    if MODE != "nocontent":
        lines.append("<Content><![CDATA[full%20address%3As%3Abroker.corp%0D%0A" + playback +
                     "%0D%0Aloadbalanceinfo%3As%3Atsv%3A//MS Terminal Services Plugin.1.Pool1%0D%0A]]></Content>")
    lines.append("</ResourceCollection>")
    return ("\n".join(lines) + "\n").encode()


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, code, body, headers=()):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        fields = urllib.parse.parse_qs(self.rfile.read(length).decode(), keep_blank_values=True)
        fields = {k: v[0] for k, v in fields.items()}
        cookie = self.headers.get("Cookie", "")
        with open(LOG, "a") as log:
            log.write(json.dumps({"method": "POST", "path": self.path, "cookie": cookie, "fields": fields}) + "\n")
        if MODE == "silent":
            time.sleep(60)
            return
        if MODE == "slow":
            time.sleep(2)
        if MODE == "error":
            self.answer(500, b"server error\n")
            return
        good = MODE != "refuse" and fields.get("DomainUserName") == USER and fields.get("UserPass") == PASSWORD
        if self.path.endswith("/login.aspx"):
            if good and MODE == "huge":
                self.send_response(200)
                self.end_headers()
                self.wfile.write(feed())
                line = b"<p>" + b"x" * 1020 + b"</p>\n"
                for _ in range(64 * 1024):
                    self.wfile.write(line)
                return
            if good:
                self.answer(302, b"", [("Location", "/RDWeb/feed"), ("Set-Cookie", "TSWAAuth=session42; Path=/")])
            else:
                self.answer(200, LOGON_FORM)
        elif self.path == "/RDWeb/feed" and good and "TSWAAuth=session42" in cookie:
            self.answer(200, feed())
        else:
            self.answer(200, LOGON_FORM)

    def do_GET(self):
        with open(LOG, "a") as log:
            log.write(json.dumps({"method": "GET", "path": self.path, "cookie": self.headers.get("Cookie", "")}) + "\n")
        self.answer(200, LOGON_FORM)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(CERT, KEY)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(PORT_FILE + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(PORT_FILE + ".tmp", PORT_FILE)
server.serve_forever()
