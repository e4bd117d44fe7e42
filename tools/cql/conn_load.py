#!/usr/bin/python3
"""Many concurrent CQL connections on loopback, for benchmarks of the capture.

Serves a minimal CQL endpoint on 127.0.0.1:PORT (every QUERY frame is answered with a Void
RESULT) and opens --connections client connections to it; each sends --queries QUERY frames,
one every --interval seconds, waiting for each answer; then all close together.
With --procs P the connections and the serving are split over P processes, the k-th serving
its own clients on PORT + k. Prints one JSON line: connections opened, queries sent, queries
answered, seconds taken. With --per-conn PATH each process also writes PATH.PORT (PORT: the
one it serves), a line per connection: client port, server port, queries answered; a client
port may show up under two server ports (the kernel reuses it for another destination).
Everything stays on 127.0.0.1 and stops by itself (--deadline bounds the whole run).

usage: conn_load.py --port N [--connections 100] [--interval 0.1] [--queries 5] [--procs 1]
                    [--per-conn PATH]
"""
import argparse
import asyncio
import json
import os
import resource
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gen_bench_capture import query, void_result  # noqa: E402


async def read_frame(reader):
    head = await reader.readexactly(9)
    n = struct.unpack(">i", head[5:9])[0]
    body = await reader.readexactly(n) if n else b""
    return head, body


async def serve(reader, writer):
    try:
        while True:
            head, _ = await read_frame(reader)
            stream = struct.unpack(">h", head[2:4])[0]
            writer.write(void_result(stream))
    except (asyncio.IncompleteReadError, ConnectionError, asyncio.CancelledError):
        pass
    finally:
        writer.close()


class Totals:
    opened = sent = answered = 0


async def client(a, port, i, start_at, totals, go_close, per_conn):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    totals.opened += 1
    sport = writer.get_extra_info("sockname")[1]
    per_conn[i] = [sport, 0]
    await asyncio.sleep(max(0.0, start_at - time.monotonic()))
    # Spread the connections over the interval.
    await asyncio.sleep(a.interval * (i % 997) / 997)
    n = 0
    try:
        while n < a.queries:
            t0 = time.monotonic()
            writer.write(query(n % 32768, f"SELECT v FROM bench.kv WHERE k = {i * 100000 + n}"))
            totals.sent += 1
            await read_frame(reader)
            totals.answered += 1
            per_conn[i][1] += 1
            n += 1
            await asyncio.sleep(max(0.0, a.interval - (time.monotonic() - t0)))
        await go_close.wait()
    finally:
        writer.close()


async def main_async(a, sock, port, first, count, start_at):
    server = await asyncio.start_server(serve, sock=sock, backlog=4096)
    totals = Totals()
    per_conn = {}
    go_close = asyncio.Event()
    t0 = time.monotonic()
    # Connections open first (in waves, so the listen queue never overflows), then all send.
    tasks = []
    for i in range(first, first + count):
        tasks.append(asyncio.create_task(client(a, port, i, start_at, totals, go_close, per_conn)))
        if i % 500 == 499:
            await asyncio.sleep(0.05)

    async def closer():
        # All close together once every query was answered.
        while totals.answered < count * a.queries:
            await asyncio.sleep(0.05)
        go_close.set()

    asyncio.create_task(closer())
    results = await asyncio.gather(*tasks, return_exceptions=True)
    errors = [r for r in results if isinstance(r, BaseException)]
    server.close()
    await server.wait_closed()
    if errors:
        print(f"conn_load: first error: {errors[0]!r}", file=sys.stderr)
    if a.per_conn:
        # One line per connection: client port, server port, queries answered.
        with open(f"{a.per_conn}.{port}", "w") as f:
            for sport, answered in per_conn.values():
                f.write(f"{sport} {port} {answered}\n")
    return {"connections": count, "opened": totals.opened, "sent": totals.sent,
            "answered": totals.answered, "errors": len(errors), "seconds": round(time.monotonic() - t0, 3)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--connections", type=int, default=100)
    ap.add_argument("--interval", type=float, default=0.1)
    ap.add_argument("--queries", type=int, default=5, help="queries per connection")
    ap.add_argument("--ramp", type=float, default=3.0, help="seconds to open the connections before sending")
    ap.add_argument("--deadline", type=float, default=120.0)
    ap.add_argument("--procs", type=int, default=1)
    ap.add_argument("--per-conn", help="write each process's per-connection answered counts to PATH.PORT")
    a = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 2 * a.connections + 100
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(want, soft), max(want, hard)))
    start_at = time.monotonic() + a.ramp
    procs = max(1, min(a.procs, a.connections))
    # Every process serves its own clients on its own port (--port + k), listening before any
    # connects.
    socks = []
    for k in range(procs):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", a.port + k))
        s.listen(4096)
        socks.append(s)
    children = []
    for k in range(procs):
        first = a.connections * k // procs
        count = a.connections * (k + 1) // procs - first
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            for j, s in enumerate(socks):
                if j != k:
                    s.close()
            out = asyncio.run(asyncio.wait_for(main_async(a, socks[k], a.port + k, first, count, start_at), a.deadline))
            os.write(w, json.dumps(out).encode())
            os._exit(0)
        os.close(w)
        children.append((pid, r))
    for s in socks:
        s.close()
    total = {"connections": 0, "opened": 0, "sent": 0, "answered": 0, "errors": 0, "seconds": 0.0}
    failed = 0
    for pid, r in children:
        with os.fdopen(r, "rb") as f:
            data = f.read()
        _, status = os.waitpid(pid, 0)
        if status != 0 or not data:
            failed += 1
            continue
        part = json.loads(data)
        for key in ("connections", "opened", "sent", "answered", "errors"):
            total[key] += part[key]
        total["seconds"] = max(total["seconds"], part["seconds"])
    total["failed_procs"] = failed
    print(json.dumps(total), flush=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
