#!/usr/bin/env python3
"""Per-thread CPU time of a running agent, polled from /proc until the process ends.

    thread_cpu.py PID

Prints each thread that ran more than 5 ms (name, CPU ms, when it first and last ran, in ms
from the start of polling) and then the CPU each thread used while the file reader thread
("pcap-reader") was busy: in that window a thread near the window's length is saturated, so
it bounds the run. Used by tools/thread_profile.sh with TIMED=1.
"""
import os
import sys
import time

POLL_S = 0.002
BUSY_NS = 2_000_000  # a step this large within one poll marks a thread as busy


def read_task(pid, tid):
    base = f"/proc/{pid}/task/{tid}"
    with open(base + "/comm") as f:
        comm = f.read().strip()
    with open(base + "/schedstat") as f:
        ns = int(f.read().split()[0])
    return comm, ns


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    pid = sys.argv[1]
    names, hist, busy_from, last_run = {}, {}, {}, {}
    t0 = time.monotonic()
    while True:
        now = time.monotonic() - t0
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except (FileNotFoundError, ProcessLookupError):
            break
        for tid in tids:
            try:
                comm, ns = read_task(pid, tid)
            except (OSError, ValueError, IndexError):
                continue  # the thread ended between the listing and the read
            names[tid] = comm
            h = hist.setdefault(tid, [])
            if h and ns != h[-1][1]:
                last_run[tid] = now
                if ns - h[-1][1] > BUSY_NS:
                    busy_from.setdefault(tid, h[-1][0])
            h.append((now, ns))
        time.sleep(POLL_S)

    def used(tid):
        return hist[tid][-1][1] if hist[tid] else 0

    for tid in sorted(hist, key=used, reverse=True):
        if used(tid) > 5_000_000:
            print(f"{names[tid]:16s} cpu {used(tid) / 1e6:8.1f} ms"
                  f"  busy from {busy_from.get(tid, 0) * 1e3:7.1f}"
                  f"  last ran {last_run.get(tid, 0) * 1e3:7.1f} ms")
    readers = [t for t in hist if names[t] == "pcap-reader" and t in busy_from]
    if not readers:
        print("no pcap-reader thread was busy (one usable CPU, or a live capture)")
        return
    a, b = busy_from[readers[0]], last_run[readers[0]]
    print(f"reader busy {a * 1e3:.1f}..{b * 1e3:.1f} ms: {(b - a) * 1e3:.1f} ms; CPU in that window:")
    for tid in sorted(hist, key=used, reverse=True):
        inside = [ns for (t, ns) in hist[tid] if a - POLL_S <= t <= b + POLL_S]
        if len(inside) > 1 and inside[-1] - inside[0] > 3_000_000:
            print(f"  {names[tid]:16s} {(inside[-1] - inside[0]) / 1e6:7.1f} ms")


if __name__ == "__main__":
    main()
