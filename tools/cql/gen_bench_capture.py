#!/usr/bin/python3
"""Writes a capture file of CQL v4 traffic for the whole-agent benchmark.

Each connection opens with a handshake, then carries --pairs QUERY requests, each answered by
a RESULT (Rows for SELECTs, Void otherwise), and closes with FIN both ways. Connections are
interleaved request by request, all to one server endpoint, on Ethernet/IPv4.

usage: gen_bench_capture.py --out FILE [--connections 100] [--pairs 2000] [--port 9042]
"""
import argparse
import struct

# (text, answered with rows)
STATEMENTS = [
    ("SELECT v FROM bench.kv WHERE k = {i}", True),
    ("SELECT k, v FROM bench.kv WHERE k IN ({i}, {j}, 3)", True),
    ("INSERT INTO bench.kv (k, v) VALUES ({i}, 'value-{j}')", False),
    ("UPDATE bench.kv SET v = 'v{i}' WHERE k = {j}", False),
    ("DELETE FROM bench.kv WHERE k = {i}", False),
    ("SELECT * FROM bench.users WHERE id = {i} AND region = 'eu-{j}'", True),
    ("/* app=bench */ SELECT count(*) FROM bench.events WHERE day = '2024-01-{d}'", True),
    ("INSERT INTO bench.events (day, ts, payload) VALUES ('2024-01-{d}', {i}, 0x{j:08x})", False),
]


def frame(version, stream, opcode, body):
    return struct.pack(">BBhBi", version, 0, stream, opcode, len(body)) + body


def query(stream, text):
    t = text.encode()
    return frame(0x04, stream, 0x07, struct.pack(">i", len(t)) + t + struct.pack(">HB", 1, 0))


def rows_result(stream):
    # Rows, global table spec, one column "v" of type varchar, one row.
    body = struct.pack(">i", 2)
    body += struct.pack(">ii", 0x0001, 1)  # flags: global tables spec; one column
    body += struct.pack(">H", 5) + b"bench" + struct.pack(">H", 2) + b"kv"
    body += struct.pack(">H", 1) + b"v" + struct.pack(">H", 0x000D)
    body += struct.pack(">i", 1) + struct.pack(">i", 3) + b"abc"
    return frame(0x84, stream, 0x08, body)


def void_result(stream):
    return frame(0x84, stream, 0x08, struct.pack(">i", 1))


class Writer:
    def __init__(self, path):
        self.f = open(path, "wb")
        self.f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, 1))
        self.t = 1_700_000_000 * 1_000_000

    def packet(self, src, dst, sport, dport, seq, ack, flags, payload=b""):
        tcp = struct.pack(">HHIIBBHHH", sport, dport, seq, ack, 5 << 4, flags, 65535, 0, 0)
        total = 20 + len(tcp) + len(payload)
        ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, total, 0, 0, 64, 6, 0, src, dst)
        eth = b"\x02\x00\x00\x00\x00\x01\x02\x00\x00\x00\x00\x02\x08\x00"
        data = eth + ip + tcp + payload
        self.t += 7
        self.f.write(struct.pack("<IIII", self.t // 1_000_000, self.t % 1_000_000, len(data), len(data)))
        self.f.write(data)

    def close(self):
        self.f.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--connections", type=int, default=100)
    ap.add_argument("--pairs", type=int, default=2000)
    ap.add_argument("--port", type=int, default=9042)
    a = ap.parse_args()

    w = Writer(a.out)
    server = bytes([127, 0, 0, 1])
    client = bytes([127, 0, 0, 2])
    SYN, ACK, PSH, FIN = 0x02, 0x10, 0x08, 0x01
    conns = []
    for c in range(a.connections):
        sport = 20000 + c
        cseq, sseq = 1000 + c * 7919, 500000 + c * 104729
        w.packet(client, server, sport, a.port, cseq, 0, SYN)
        w.packet(server, client, a.port, sport, sseq, cseq + 1, SYN | ACK)
        w.packet(client, server, sport, a.port, cseq + 1, sseq + 1, ACK)
        conns.append([sport, cseq + 1, sseq + 1])
    for i in range(a.pairs):
        stream = i % 32768
        for c, conn in enumerate(conns):
            sport, cseq, sseq = conn
            n = i * a.connections + c
            st, rows = STATEMENTS[n % len(STATEMENTS)]
            text = st.format(i=n, j=n * 31 % 100000, d=1 + n % 28)
            req = query(stream, text)
            rsp = rows_result(stream) if rows else void_result(stream)
            w.packet(client, server, sport, a.port, cseq, sseq, PSH | ACK, req)
            cseq += len(req)
            w.packet(server, client, a.port, sport, sseq, cseq, PSH | ACK, rsp)
            sseq += len(rsp)
            conn[1], conn[2] = cseq, sseq
    for conn in conns:
        sport, cseq, sseq = conn
        w.packet(client, server, sport, a.port, cseq, sseq, FIN | ACK)
        w.packet(server, client, a.port, sport, sseq, cseq + 1, FIN | ACK)
        w.packet(client, server, sport, a.port, cseq + 1, sseq + 1, ACK)
    w.close()


if __name__ == "__main__":
    main()
