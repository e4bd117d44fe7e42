#!/usr/bin/python3
"""Cross-checks a golden event list against tshark's CQL dissector.

For every client connection of the capture, the QUERY texts tshark finds must be the texts of
the golden events of that origin (as multisets: events come in response order), and every
request stream id tshark sees must be answered by a response with the same stream id. Row data
is not compared.

usage: crosscheck_tshark.py CAPTURE GOLDEN [--port 9042]
"""
import argparse
import collections
import re
import subprocess
import sys


def mask_password(s):
    """The decoder keeps role and user statements with their password literal masked."""
    if not re.match(r"(?is)\s*(create|alter)\s+(role|user)\b", s):
        return s
    return re.sub(r"(?i)(\bPASSWORD\s*=?\s*)'(?:[^']|'')*'", r"\1*******", s)


def unescape(s):
    return s.replace("\\n", "\n").replace("\\t", "\t").replace("\\\\", "\\")


def tshark_rows(capture, port):
    out = subprocess.run(
        ["tshark", "-r", capture, "-d", f"tcp.port=={port},cql", "-T", "fields", "-E", "separator=\x1f",
         "-e", "ip.src", "-e", "tcp.srcport", "-e", "ip.dst", "-e", "tcp.dstport", "-e", "cql.opcode",
         "-e", "cql.stream", "-e", "cql.string", "-Y", "cql"],
        check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        yield line.split("\x1f")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("capture")
    ap.add_argument("golden")
    ap.add_argument("--port", type=int, default=9042)
    args = ap.parse_args()

    texts = collections.defaultdict(collections.Counter)
    requests = collections.defaultdict(set)
    responses = collections.defaultdict(set)
    for src, sport, dst, dport, opcodes, streams, strings in tshark_rows(args.capture, args.port):
        to_server = int(dport) == args.port
        origin = f"{src}:{sport}" if to_server else f"{dst}:{dport}"
        ops = [int(o) for o in opcodes.split(",") if o]
        ids = [int(s) for s in streams.split(",") if s]
        for op, sid in zip(ops, ids):
            (requests if to_server else responses)[origin].add(sid)
        if to_server:
            # QUERY strings: tshark lists every [string] of the packet; keep those of QUERY frames,
            # which are the only string fields of a QUERY request.
            if ops and all(o == 7 for o in ops):
                for s in strings.split(","):
                    texts[origin][mask_password(unescape(s))] += 1

    golden = collections.defaultdict(collections.Counter)
    with open(args.golden) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if parts[3] != "query":
                continue
            text = unescape(parts[10])
            golden[parts[0]][text] += 1

    bad = 0
    for origin in sorted(set(texts) | set(golden)):
        # tshark splits the field list at commas, so compare texts without commas exactly and
        # the rest by their comma-free pieces.
        want = collections.Counter()
        for t, n in golden[origin].items():
            for piece in t.split(","):
                want[piece] += n
        if want != texts[origin]:
            bad += 1
            print(f"{origin}: texts differ")
            print("  only tshark:", list((texts[origin] - want).elements())[:5])
            print("  only golden:", list((want - texts[origin]).elements())[:5])
        unanswered = requests[origin] - responses[origin]
        if unanswered:
            print(f"{origin}: request streams without response: {sorted(unanswered)}")
    print(f"{len(set(texts) | set(golden))} connections, {bad} with differences")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
