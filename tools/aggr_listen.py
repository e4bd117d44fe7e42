#!/usr/bin/env python3
"""A stand-in aggregator for tests: prints what the agent sends, one line per item.

  aggr_listen.py udp [--binary]          UDP on 127.0.0.1, an ephemeral port ("port N" first)
  aggr_listen.py unix PATH [--stall]     Unix stream socket ("ready" first); length-framed
                                         binary packets; --stall accepts and never reads

Output: "datagram N" then "line TEXT" per text line; "packet LEN COUNT HOST TS" then
"obs NAME VALUE TYPE" per observation of a binary packet; "conn N" per stream connection.
"""
import os
import socket
import struct
import sys
import time


def out(*parts):
    print(*parts, flush=True)


def decode_packet(p):
    if len(p) < 16:
        out("short", len(p))
        return
    length, count, host, ts = struct.unpack(">HHQI", p[:16])
    out("packet", length, count, host, ts)
    off = 16
    for _ in range(count):
        value, = struct.unpack(">d", p[off:off + 8])
        typ = chr(p[off + 8])
        n = p[off + 9]
        name = p[off + 10:off + 10 + n].decode("utf-8", "replace")
        out("obs", name, repr(value), typ)
        off += 10 + n
    if off != len(p):
        out("trailing", len(p) - off)


def udp(binary):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    out("port", s.getsockname()[1])
    while True:
        d, _ = s.recvfrom(65536)
        if binary:
            decode_packet(d)
            continue
        out("datagram", len(d))
        for line in d.decode("utf-8", "replace").split("\n"):
            if line:
                out("line", line)


def unix(path, stall):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    s.listen(1 if stall else 16)
    out("ready")
    n = 0
    while True:
        c, _ = s.accept()
        n += 1
        out("conn", n)
        if stall:
            time.sleep(3600)
        buf = b""
        while True:
            d = c.recv(65536)
            if not d:
                out("eof", n)
                break
            buf += d
            while len(buf) >= 2:
                length = struct.unpack(">H", buf[:2])[0]
                if length < 16:
                    out("bad length", length)
                    buf = b""
                    break
                if len(buf) < length:
                    break
                decode_packet(buf[:length])
                buf = buf[length:]
        c.close()


def main():
    args = sys.argv[1:]
    if args[:1] == ["udp"]:
        udp("--binary" in args)
    elif args[:1] == ["unix"] and len(args) >= 2:
        unix(args[1], "--stall" in args)
    else:
        sys.stderr.write(__doc__)
        sys.exit(2)


if __name__ == "__main__":
    main()
