#!/usr/bin/python3
"""A small fake CQL server for fixture captures (loopback only).

It speaks the native protocol v1 to v4 with optional LZ4 or Snappy body compression and
optional password authentication, and answers with canned results:
  USE <ks>               -> Set_keyspace
  SELECT ...             -> Rows (global table spec of the current keyspace, columns k int, v text)
  text containing 'bad'  -> ERROR 0x2200 "Invalid query"
  anything else          -> Void
  PREPARE                -> Prepared with one bound int variable per '?' in the text
  EXECUTE / BATCH        -> Rows (EXECUTE of a SELECT) or Void
Requests that arrive together are answered together (in one write; with --shuffle the last one
first, as a real server answers pipelined requests out of order).
It binds 127.0.0.1 unless --host names another address (the fixture generators use one inside
a private network namespace of their own).

usage: fake_server.py --port N [--host A] [--auth USER:PASS] [--ready-file PATH]
"""
import argparse
import hashlib
import socket
import socketserver
import struct
import threading

import lz4.block
import snappy

OP = dict(ERROR=0x00, STARTUP=0x01, READY=0x02, AUTHENTICATE=0x03, CREDENTIALS=0x04, OPTIONS=0x05,
          SUPPORTED=0x06, QUERY=0x07, RESULT=0x08, PREPARE=0x09, EXECUTE=0x0A, REGISTER=0x0B,
          EVENT=0x0C, BATCH=0x0D, AUTH_CHALLENGE=0x0E, AUTH_RESPONSE=0x0F, AUTH_SUCCESS=0x10)


def short(n):
    return struct.pack(">H", n)


def int_(n):
    return struct.pack(">i", n)


def string(s):
    b = s.encode() if isinstance(s, str) else s
    return short(len(b)) + b


def bytes_(b):
    return int_(-1) if b is None else int_(len(b)) + b


def string_list(items):
    return short(len(items)) + b"".join(string(s) for s in items)


def string_multimap(m):
    return short(len(m)) + b"".join(string(k) + string_list(v) for k, v in m.items())


class Reader:
    def __init__(self, b):
        self.b, self.p = b, 0

    def take(self, n):
        v = self.b[self.p:self.p + n]
        self.p += n
        return v

    def short(self):
        return struct.unpack(">H", self.take(2))[0]

    def int(self):
        return struct.unpack(">i", self.take(4))[0]

    def string(self):
        return self.take(self.short()).decode()

    def long_string(self):
        return self.take(self.int()).decode()

    def string_map(self):
        return {self.string(): self.string() for _ in range(self.short())}


class Handler(socketserver.BaseRequestHandler):
    def setup(self):
        self.compression = None
        self.keyspace = ""
        self.version = 4
        self.buf = b""
        self.pending = []

    def recv_exact(self, n):
        while len(self.buf) < n:
            chunk = self.request.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_frame(self):
        first = self.recv_exact(1)
        version = first[0] & 0x7F
        hlen = 8 if version <= 2 else 9
        head = first + self.recv_exact(hlen - 1)
        if hlen == 8:
            _, flags, stream, opcode, length = struct.unpack(">BBbBI", head)
        else:
            _, flags, stream, opcode, length = struct.unpack(">BBhBI", head)
        body = self.recv_exact(length)
        if flags & 0x01:
            body = self.decompress(body)
        if version >= 4 and flags & 0x04:  # custom payload
            r = Reader(body)
            for _ in range(r.short()):
                r.string()
                r.take(r.int())
            body = body[r.p:]
        return version, flags, stream, opcode, body

    def decompress(self, body):
        if self.compression == "lz4":
            n = struct.unpack(">i", body[:4])[0]
            return lz4.block.decompress(body[4:], uncompressed_size=n) if n else b""
        return snappy.decompress(body)

    def compress(self, body):
        if self.compression == "lz4":
            return struct.pack(">i", len(body)) + lz4.block.compress(body, store_size=False)
        return snappy.compress(body)

    def buffered_frame(self):
        """Whether a whole request frame is already received."""
        if len(self.buf) < 9:
            return False
        v12 = (self.buf[0] & 0x7F) <= 2
        at = 4 if v12 else 5
        length = struct.unpack(">I", self.buf[at:at + 4])[0]
        return len(self.buf) >= (8 if v12 else 9) + length

    def flush(self):
        """Sends the held responses; with --shuffle the last request's answer goes first."""
        if self.pending:
            out = reversed(self.pending) if self.server.shuffle else self.pending
            self.request.sendall(b"".join(out))
            self.pending = []

    def send(self, stream, opcode, body, compress=True):
        flags = 0
        if compress and self.compression and body:
            body = self.compress(body)
            flags |= 0x01
        v = 0x80 | self.version
        if self.version <= 2:
            head = struct.pack(">BBbBI", v, flags, stream, opcode, len(body))
        else:
            head = struct.pack(">BBhBI", v, flags, stream, opcode, len(body))
        self.pending.append(head + body)

    def error(self, stream, code, msg):
        self.send(stream, OP["ERROR"], int_(code) + string(msg))

    def col_spec(self, columns):
        ks = self.keyspace or "fixture"
        out = int_(0x0001) + int_(len(columns)) + string(ks) + string("kv")
        for name, type_id in columns:
            out += string(name) + short(type_id)
        return out

    def rows(self, stream, n):
        body = int_(2) + self.col_spec([("k", 0x0009), ("v", 0x000D)]) + int_(n)
        for i in range(n):
            body += bytes_(int_(i)) + bytes_(b"value-%d" % i)
        self.send(stream, OP["RESULT"], body)

    def result_for(self, stream, text):
        t = text.strip().lower()
        if "bad" in t:
            self.error(stream, 0x2200, "Invalid query")
        elif t.startswith("use "):
            self.keyspace = text.strip().split()[1].strip('";')
            self.send(stream, OP["RESULT"], int_(3) + string(self.keyspace))
        elif t.startswith("select"):
            self.rows(stream, 3)
        else:
            self.send(stream, OP["RESULT"], int_(1))

    def handle(self):
        prepared = {}
        try:
            while True:
                version, flags, stream, opcode, body = self.read_frame()
                self.version = version
                r = Reader(body)
                if opcode == OP["OPTIONS"]:
                    self.send(stream, OP["SUPPORTED"], string_multimap(
                        {"CQL_VERSION": ["3.4.5"], "COMPRESSION": ["lz4", "snappy"]}), compress=False)
                elif opcode == OP["STARTUP"]:
                    opts = r.string_map()
                    self.compression = opts.get("COMPRESSION")
                    if self.server.auth:
                        self.send(stream, OP["AUTHENTICATE"], string("org.apache.cassandra.auth.PasswordAuthenticator"))
                    else:
                        self.send(stream, OP["READY"], b"")
                elif opcode == OP["CREDENTIALS"]:
                    creds = r.string_map()
                    if (creds.get("username"), creds.get("password")) == self.server.auth:
                        self.send(stream, OP["READY"], b"")
                    else:
                        self.error(stream, 0x0100, "Bad credentials")
                elif opcode == OP["AUTH_RESPONSE"]:
                    token = r.take(r.int())
                    parts = token.split(b"\x00")
                    if len(parts) == 3 and (parts[1].decode(), parts[2].decode()) == self.server.auth:
                        self.send(stream, OP["AUTH_SUCCESS"], bytes_(None))
                    else:
                        self.error(stream, 0x0100, "Provided username and/or password are incorrect")
                elif opcode == OP["REGISTER"]:
                    self.send(stream, OP["READY"], b"")
                elif opcode == OP["QUERY"]:
                    self.result_for(stream, r.long_string())
                elif opcode == OP["PREPARE"]:
                    text = r.long_string()
                    if "bad" in text.lower():
                        self.error(stream, 0x2000, "line 1:0 no viable alternative")
                        self.flush()
                        continue
                    pid = hashlib.md5(text.encode()).digest()
                    prepared[pid] = text
                    n = text.count("?")
                    meta = int_(0x0001) + int_(n)
                    if version >= 4:
                        meta += int_(1 if n else 0) + (short(0) if n else b"")
                    meta += string(self.keyspace or "fixture") + string("kv")
                    meta += b"".join(string("p%d" % i) + short(0x0009) for i in range(n))
                    result_meta = b"" if version == 1 else int_(0x0004) + int_(2)
                    self.send(stream, OP["RESULT"], int_(4) + string(pid) + meta + result_meta)
                elif opcode == OP["EXECUTE"]:
                    pid = r.take(r.short())
                    text = prepared.get(pid)
                    if text is None:
                        self.send(stream, OP["ERROR"], int_(0x2500) + string("Unprepared") + string(pid))
                    else:
                        self.result_for(stream, text)
                elif opcode == OP["BATCH"]:
                    self.send(stream, OP["RESULT"], int_(1))
                else:
                    self.error(stream, 0x000A, "unsupported opcode %d" % opcode)
                # Requests that arrived together are answered together.
                if not self.buffered_frame():
                    self.flush()
        except (EOFError, ConnectionResetError):
            return


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--auth", default="")
    ap.add_argument("--ready-file", default="")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--shuffle", action="store_true", help="answer requests that arrived together last first")
    args = ap.parse_args()
    srv = Server((args.host, args.port), Handler)
    srv.auth = tuple(args.auth.split(":", 1)) if args.auth else None
    srv.shuffle = args.shuffle
    if args.ready_file:
        with open(args.ready_file, "w") as f:
            f.write("ready\n")
    srv.serve_forever()


if __name__ == "__main__":
    main()
