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
With --flood RATE one more connection (a process of its own, to PORT + P, which that process
serves, answering each frame with a Void RESULT) sends 9-byte OPTIONS
frames back to back, one send each, RATE a second, from the start of the queries until the
last is answered, reading its answers and dropping them; with --flood-split its first frame
goes out in two sends 20 ms apart (a request split over two packets). The JSON line then also
carries flood_frames, the frames it sent.
Everything stays on 127.0.0.1 and stops by itself (--deadline bounds the whole run).

usage: conn_load.py --port N [--connections 100] [--interval 0.1] [--queries 5] [--procs 1]
                    [--per-conn PATH] [--flood RATE [--flood-split]]
"""
import argparse
import asyncio
import json
import os
import resource
import socket
import select
import struct
import sys
import threading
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


def options_frame(stream):
    return struct.pack(">BBhBi", 4, 0, stream, 5, 0)


def flood_server(ls):
    c, _ = ls.accept()
    left = b""
    try:
        while True:
            data = c.recv(1 << 16)
            if not data:
                break
            data = left + data
            n = len(data) // 9
            left = data[n * 9:]
            if n:
                c.sendall(void_result(0) * n)
    except OSError:
        pass
    c.close()


def flood(a, port, start_at, stop_fd, out_fd):
    """The flooding connection: paced sends until stop_fd is closed; writes its frame count."""
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.settimeout(10)

    def drain():
        try:
            while s.recv(1 << 16):
                pass
        except OSError:
            pass

    threading.Thread(target=drain, daemon=True).start()
    frames = 0
    if a.flood_split:
        f = options_frame(0)
        s.sendall(f[:4])
        time.sleep(0.02)
        s.sendall(f[4:])
        frames += 1
    time.sleep(max(0.0, start_at - time.monotonic()))
    t0 = time.monotonic()
    while True:
        r, _, _ = select.select([stop_fd], [], [], 0)
        if r:
            break
        due = int(a.flood * (time.monotonic() - t0))
        while frames < due:
            s.sendall(options_frame(frames % 32768))
            frames += 1
        time.sleep(0.001)
    os.write(out_fd, str(frames).encode())
    s.close()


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
    ap.add_argument("--flood", type=float, default=0, help="frames a second of one flooding connection")
    ap.add_argument("--flood-split", action="store_true", help="the flood's first frame in two sends")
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
    flood_child = None
    if a.flood > 0:
        ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        ls.bind(("127.0.0.1", a.port + procs))
        ls.listen(4)
        # Its server is a process of its own too, so that neither waits for the other's turn.
        server_pid = os.fork()
        if server_pid == 0:
            for s in socks:
                s.close()
            try:
                flood_server(ls)
            finally:
                os._exit(0)
        stop_r, stop_w = os.pipe()
        res_r, res_w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(stop_w)
            os.close(res_r)
            for s in socks:
                s.close()
            try:
                flood(a, ls.getsockname()[1], start_at, stop_r, res_w)
            finally:
                os._exit(0)
        os.close(stop_r)
        os.close(res_w)
        ls.close()
        flood_child = (pid, stop_w, res_r, server_pid)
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
    if flood_child:
        pid, stop_w, res_r, server_pid = flood_child
        os.close(stop_w)
        with os.fdopen(res_r, "rb") as f:
            data = f.read()
        os.waitpid(pid, 0)
        os.waitpid(server_pid, 0)  # it ends with the connection
        total["flood_frames"] = int(data or 0)
    print(json.dumps(total), flush=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
