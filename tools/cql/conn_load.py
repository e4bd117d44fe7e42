#!/usr/bin/python3
"""Many concurrent CQL connections on loopback, for benchmarks of the capture.

Serves a minimal CQL endpoint on 127.0.0.1:PORT (every QUERY frame is answered with a Void
RESULT) and opens --connections client connections to it; each sends one QUERY every
--interval seconds for --duration seconds, waiting for its answer, then all close together.
Prints one JSON line: connections opened, queries sent, queries answered, seconds taken.
Everything stays on 127.0.0.1 and stops by itself (--deadline bounds the whole run).

usage: conn_load.py --port N [--connections 100] [--interval 0.1] [--duration 5]
"""
import argparse
import asyncio
import json
import resource
import struct
import sys
import time


def frame(version, stream, opcode, body):
    return struct.pack(">BBhBi", version, 0, stream, opcode, len(body)) + body


def query(stream, text):
    t = text.encode()
    return frame(0x04, stream, 0x07, struct.pack(">i", len(t)) + t + struct.pack(">HB", 1, 0))


def void_result(stream):
    return frame(0x84, stream, 0x08, struct.pack(">i", 1))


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
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    finally:
        writer.close()


class Totals:
    opened = sent = answered = 0


async def client(a, i, start_at, totals, go_close):
    reader, writer = await asyncio.open_connection("127.0.0.1", a.port)
    totals.opened += 1
    await asyncio.sleep(max(0.0, start_at - time.monotonic()))
    # Spread the connections over the interval.
    await asyncio.sleep(a.interval * (i % 997) / 997)
    end = start_at + a.duration
    n = 0
    try:
        while time.monotonic() < end:
            t0 = time.monotonic()
            writer.write(query(n % 32768, f"SELECT v FROM bench.kv WHERE k = {i * 100000 + n}"))
            totals.sent += 1
            await read_frame(reader)
            totals.answered += 1
            n += 1
            await asyncio.sleep(max(0.0, a.interval - (time.monotonic() - t0)))
        await go_close.wait()
    finally:
        writer.close()


async def main_async(a):
    server = await asyncio.start_server(serve, "127.0.0.1", a.port, backlog=4096)
    totals = Totals()
    go_close = asyncio.Event()
    t0 = time.monotonic()
    # Connections open first (in waves, so the listen queue never overflows), then all send.
    start_at = t0 + a.ramp
    tasks = []
    for i in range(a.connections):
        tasks.append(asyncio.create_task(client(a, i, start_at, totals, go_close)))
        if i % 500 == 499:
            await asyncio.sleep(0.05)

    async def closer():
        await asyncio.sleep(max(0.0, start_at + a.duration + a.interval - time.monotonic()))
        go_close.set()

    asyncio.create_task(closer())
    results = await asyncio.gather(*tasks, return_exceptions=True)
    errors = [r for r in results if isinstance(r, BaseException)]
    server.close()
    await server.wait_closed()
    print(json.dumps({"connections": a.connections, "opened": totals.opened, "sent": totals.sent,
                      "answered": totals.answered, "errors": len(errors),
                      "seconds": round(time.monotonic() - t0, 3)}), flush=True)
    if errors:
        print(f"conn_load: first error: {errors[0]!r}", file=sys.stderr)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--connections", type=int, default=100)
    ap.add_argument("--interval", type=float, default=0.1)
    ap.add_argument("--duration", type=float, default=5.0)
    ap.add_argument("--ramp", type=float, default=3.0, help="seconds to open the connections before sending")
    ap.add_argument("--deadline", type=float, default=120.0)
    a = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 2 * a.connections + 100
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(want, soft), max(want, hard)))
    asyncio.run(asyncio.wait_for(main_async(a), a.deadline))


if __name__ == "__main__":
    main()
