#!/usr/bin/env python3
"""Fake vendor API server for tests: HTTP/1.1 with keep-alive, optionally over TLS.

It records every request (method, target, headers, body gunzipped when sent with
Content-Encoding: gzip) and answers from a script of rules set over a separate plain-HTTP
control port.

Usage:
  fake_api.py [--host 127.0.0.1] [--port 0] [--control-port 0] [--cert leaf.pem --key leaf.key]
      Serves the API on --port (TLS when --cert/--key are given) and the control interface on
      --control-port (0: any free port). Once listening it prints one JSON line to standard
      output and flushes it:  {"port": 40001, "control": 40002}
      It runs until killed (SIGTERM/SIGINT).

  fake_api.py --make-certs DIR
      Makes a test CA and a server certificate with the openssl CLI and exits:
      DIR/ca.pem, DIR/ca.key, DIR/leaf.pem, DIR/leaf.key (SAN IP:127.0.0.1, DNS:localhost;
      valid 2 days), and DIR/other-ca.pem (an unrelated CA that signed nothing here).

Control interface (plain HTTP, one request per connection):
  POST /script      body: one rule or a JSON list of rules, appended to the script
  POST /reset       forget all rules and records
  GET  /requests    JSON list of the recorded requests, oldest first
  POST /close-idle  close every API connection that waits for its next request
  GET  /connections number of API connections accepted so far

A rule (every key optional):
  "match":   {"method": "POST", "path": "/api/v2/events"}  path matches exactly, or as a
             prefix when it ends in "*"; the first rule that matches answers and is used up
  "times":   how many requests it answers (default 1; 0 or less: every matching request)
  "status":  status code (default 200); "reason": the reason phrase (default: the standard one)
  "headers": extra header fields {"X-A": "b"}
  "body":    answer text (UTF-8); "body_b64": answer bytes in base64
  "length":  "auto" (Content-Length of the body, default), "none" (no length; the connection
             closes after the body, over TLS with close_notify unless "close_notify" is
             false), "chunked", or a number declared as Content-Length
             whatever the body (a shorter body is followed by closing the connection)
  "interim": interim answers sent before the answer, each a status code (100 to 199) or
             {"status": 103, "reason": "Early Hints", "headers": {"Link": "..."}}
  "delay":   seconds to wait before answering
  "hang":    true: never answer; hold the connection until the client closes it
  "close":   true: close the connection without answering
  "close_after": true: answer, then close the connection
  "redirect": a URL: answer 302 with this Location (body empty unless given)
Requests no rule matches get "200 OK" with an empty body (Content-Length: 0).

A record: {"method", "target", "path" (target without query), "headers" {name: value},
  "header_list" [[name, value]...], "body" (text, gunzipped when gzip'd, invalid UTF-8
  replaced), "body_len" (bytes on the wire), "gzip" (bool), "peer" "ip:port", "conn"
  (connection number from 1), "tls" (bool)}
"""

import argparse
import base64
import gzip
import http.server
import json
import os
import select
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time

LOCK = threading.Lock()
RULES = []
RECORDS = []
IDLE = set()
CONN_COUNT = [0]


def take_rule(method, path):
    with LOCK:
        for i, r in enumerate(RULES):
            m = r.get("match") or {}
            if m.get("method") and m["method"] != method:
                continue
            p = m.get("path")
            if p:
                if p.endswith("*"):
                    if not path.startswith(p[:-1]):
                        continue
                elif p != path:
                    continue
            times = r.get("times", 1)
            if times > 0:
                if times == 1:
                    RULES.pop(i)
                else:
                    r["times"] = times - 1
            return r
    return None


class ApiHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake-api/1"
    sys_version = ""

    def log_message(self, fmt, *args):
        pass

    def setup(self):
        if isinstance(self.request, ssl.SSLSocket):
            self.request.settimeout(10)
            self.request.do_handshake()
            self.request.settimeout(None)
        super().setup()
        with LOCK:
            CONN_COUNT[0] += 1
            self.conn_id = CONN_COUNT[0]

    def finish(self):
        with LOCK:
            IDLE.discard(self)
        try:
            super().finish()
        except OSError:
            pass

    def handle_one_request(self):
        with LOCK:
            IDLE.add(self)
        try:
            self.raw_requestline = self.rfile.readline(65537)
        except (OSError, ssl.SSLError):
            self.close_connection = True
            return
        finally:
            with LOCK:
                IDLE.discard(self)
        if len(self.raw_requestline) > 65536:
            self.send_error(414)
            return
        if not self.raw_requestline:
            self.close_connection = True
            return
        if not self.parse_request():
            return
        self.answer()
        try:
            self.wfile.flush()
        except OSError:
            self.close_connection = True

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length > 0 else b""
        gz = (self.headers.get("Content-Encoding") or "").lower() == "gzip"
        body = raw
        if gz:
            try:
                body = gzip.decompress(raw)
            except Exception:  # keep what came
                body = raw
        target = self.path
        rec = {
            "method": self.command,
            "target": target,
            "path": target.split("?", 1)[0],
            "headers": {k: v for k, v in self.headers.items()},
            "header_list": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
            "body_len": len(raw),
            "gzip": gz,
            "peer": "%s:%d" % self.client_address[:2],
            "conn": self.conn_id,
            "tls": isinstance(self.connection, ssl.SSLSocket),
        }
        with LOCK:
            RECORDS.append(rec)
        rule = take_rule(self.command, rec["path"]) or {}
        if rule.get("delay"):
            time.sleep(float(rule["delay"]))
        if rule.get("hang"):
            self.hold()
            return
        if rule.get("close"):
            self.close_connection = True
            return
        for h in rule.get("interim") or []:
            self.send_interim(h)
        status = int(rule.get("status", 200))
        data = b""
        if "body_b64" in rule:
            data = base64.b64decode(rule["body_b64"])
        elif "body" in rule:
            data = rule["body"].encode("utf-8")
        if rule.get("redirect"):
            status = int(rule.get("status", 302))
        reason = rule.get("reason")
        self.send_response_only(status, reason)
        self.send_header("Date", self.date_time_string())
        if rule.get("redirect"):
            self.send_header("Location", rule["redirect"])
        for k, v in (rule.get("headers") or {}).items():
            self.send_header(k, v)
        mode = rule.get("length", "auto")
        if mode == "none":
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)
            self.close_connection = True
            if rule.get("close_notify", True):
                self.end_tls()
        elif mode == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            if data:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            self.wfile.write(b"0\r\n\r\n")
        else:
            declared = len(data) if mode == "auto" else int(mode)
            self.send_header("Content-Length", str(declared))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(data)
                if len(data) < declared:
                    self.close_connection = True
        if rule.get("close_after"):
            self.close_connection = True

    def send_interim(self, h):
        # An interim head: status line and fields, no body.
        if not isinstance(h, dict):
            h = {"status": h}
        code = int(h["status"])
        reason = h.get("reason")
        if reason is None:
            reason = self.responses.get(code, ("",))[0]
        head = "HTTP/1.1 %d %s\r\n" % (code, reason)
        for k, v in (h.get("headers") or {}).items():
            head += "%s: %s\r\n" % (k, v)
        self.wfile.write((head + "\r\n").encode("latin-1"))
        self.wfile.flush()

    def end_tls(self):
        # A proper TLS close: close_notify, then wait (briefly) for the client to go.
        if not isinstance(self.connection, ssl.SSLSocket):
            return
        try:
            self.wfile.flush()
            self.connection.settimeout(2)
            self.connection.unwrap()
        except (OSError, ssl.SSLError, ValueError):
            pass

    def hold(self):
        # Keeps the connection until the client goes away.
        self.close_connection = True
        try:
            self.wfile.flush()
            while True:
                r, _, _ = select.select([self.connection], [], [], 0.5)
                if r and not self.connection.recv(4096):
                    return
        except (OSError, ssl.SSLError, ValueError):
            return

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = answer


class ControlHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, fmt, *args):
        pass

    def reply(self, obj, status=200):
        data = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/requests":
            with LOCK:
                self.reply(list(RECORDS))
        elif self.path == "/connections":
            with LOCK:
                self.reply(CONN_COUNT[0])
        else:
            self.reply({"error": "unknown"}, 404)

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        if self.path == "/script":
            rules = json.loads(body or b"[]")
            if isinstance(rules, dict):
                rules = [rules]
            with LOCK:
                RULES.extend(rules)
            self.reply({"rules": len(rules)})
        elif self.path == "/reset":
            with LOCK:
                RULES.clear()
                RECORDS.clear()
            self.reply({"ok": True})
        elif self.path == "/close-idle":
            with LOCK:
                idle = list(IDLE)
            for h in idle:
                try:
                    h.connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            self.reply({"closed": len(idle)})
        else:
            self.reply({"error": "unknown"}, 404)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # failed handshakes and dropped clients are part of the tests


def make_certs(d):
    os.makedirs(d, exist_ok=True)

    def run(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    for name, cn in (("ca", "qz test CA"), ("other-ca", "qz unrelated CA")):
        run("req", "-x509", *ec, "-keyout", f"{d}/{name}.key", "-out", f"{d}/{name}.pem", "-days", "2",
            "-subj", f"/CN={cn}", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *ec, "-keyout", f"{d}/leaf.key", "-out", f"{d}/leaf.csr", "-subj", "/CN=localhost")
    with open(f"{d}/leaf.ext", "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\nkeyUsage=critical,digitalSignature\n")
    run("x509", "-req", "-in", f"{d}/leaf.csr", "-CA", f"{d}/ca.pem", "-CAkey", f"{d}/ca.key",
        "-CAcreateserial", "-out", f"{d}/leaf.pem", "-days", "2", "-extfile", f"{d}/leaf.ext")


def main():
    ap = argparse.ArgumentParser(description="Fake vendor API server for tests.")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--control-port", type=int, default=0)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--make-certs", metavar="DIR")
    a = ap.parse_args()
    if a.make_certs:
        make_certs(a.make_certs)
        return
    api = Server((a.host, a.port), ApiHandler)
    if a.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)
        api.socket = ctx.wrap_socket(api.socket, server_side=True, do_handshake_on_connect=False)
    ctl = Server((a.host, a.control_port), ControlHandler)
    threading.Thread(target=ctl.serve_forever, daemon=True).start()
    print(json.dumps({"port": api.server_address[1], "control": ctl.server_address[1]}), flush=True)
    try:
        api.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
