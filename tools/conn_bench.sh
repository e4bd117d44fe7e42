#!/usr/bin/env bash
# Capture-mode benchmark: the same loopback load (tools/cql/conn_load.py: N concurrent CQL
# connections, each sending Q queries, one every I seconds) captured by the
# agent in sync and in async mode, for each connection count. Per round: queries sent and
# counted, libpcap's drops, the agent's peak threads and resident memory, its CPU per counted
# query, and how many connections shared their client port with another (the kernel reuses an
# ephemeral port for another of the load's server ports; the agent keeps them apart); at the
# end min/median/max of the rounds, the modes side by side. Root only (live capture on lo);
# skips otherwise. Not part of `make test`; run it by hand:
#
#   sudo taskset -c 2-7 tools/conn_bench.sh [BUILD_DIR] [ROUNDS]
#
#   LOADS       loads as N:Q:I (default "100:200:0.02 8000:5:1": 100 connections sending 50
#               queries a second each for 4 s, 8,000 sending one a second for 5 s)
#   MODES       capture modes (default "sync async")
#   LOAD_PROCS  processes of the load generator (default 4)
#   NUM_PROCS   the agent's num-procs (default 1, the agent's own default)
#   AGENT_ARGS  more options for the agent (split on blanks)
#   FLOOD       frames a second of one more connection that sends tiny OPTIONS frames beside the
#               load, one send each (default 0: none); in auto mode its first frame is split
#               over two packets, which moves it to the decoding pool. Run in a namespace of its
#               own for a clean loopback:  sudo unshare -n sh -c 'ip link set lo up; tools/conn_bench.sh'
#
# Every step has a time limit; the load stays on 127.0.0.1.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-build}"
rounds="${2:-3}"
case "$build" in /*) ;; *) build="$here/$build" ;; esac
agent="$build/qz-cstar-query"
gobpeer="$build/tools/gobpeer/gobpeer"
py=/usr/bin/python3
loads="${LOADS:-100:200:0.02 8000:5:1}"
modes="${MODES:-sync async}"
load_procs="${LOAD_PROCS:-4}"
num_procs="${NUM_PROCS:-1}"
flood="${FLOOD:-0}"

if [ "$(id -u)" -ne 0 ]; then
  echo "conn_bench: skipped: needs root (live capture on lo)"
  exit 0
fi
[ -x "$agent" ] || { echo "conn_bench: $agent not built" >&2; exit 1; }

tmp="$(mktemp -d /tmp/qz-conn-bench-XXXXXX)"
pids=()
agent_pid=""
. "$here/tools/sinks.sh"
trap stop_agent_and_sinks EXIT
start_sinks

status_of() { awk -v k="$2:" '$1 == k {print $2}' /proc/"$1"/status 2>/dev/null || echo 0; }
# A base port below the ephemeral range whose next $1 ports are free.
free_ports() {
  "$py" - "$1" <<'PY'
import random, socket, sys
n = int(sys.argv[1])
for _ in range(200):
    base = random.randrange(20000, 30000 - n)
    try:
        socks = []
        for k in range(n):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("127.0.0.1", base + k))
            socks.append(s)
    except OSError:
        continue
    print(base)
    break
PY
}

results="$tmp/results.txt"
: >"$results"
echo "conn_bench: loads (connections:queries:interval) [$loads], modes [$modes], $rounds rounds," \
  "agent num-procs $num_procs, $load_procs load processes, flood $flood frames/s"
for load in $loads; do
  IFS=: read -r conns queries interval <<<"$load"
  for round in $(seq 1 "$rounds"); do
    for mode in $modes; do
      nports=$load_procs
      flood_args=()
      if [ "$flood" != 0 ]; then
        nports=$((load_procs + 1))
        flood_args=(--flood "$flood")
        [ "$mode" = auto ] && flood_args+=(--flood-split)
      fi
      port=$(free_ports "$nports")
      binds=$(for k in $(seq 0 $((nports - 1))); do printf '127.0.0.1:%d,' $((port + k)); done)
      before_lines=$(wc -l <"$tmp/aggr.out")
      env -i PATH=/usr/bin:/bin SSL_CERT_FILE="$tmp/certs/ca.pem" "$agent" \
        --host-id=42 --api-token=bench-token --api-uri="https://127.0.0.1:$api_port/api" \
        --aggr-uri="127.0.0.1:$aggr_port" --run-dir="$tmp/run" --lock-dir="$tmp/lock" --log-type=stderr \
        --binding="${binds%,}" --capture-device=lo --capture-mode="$mode" --num-procs="$num_procs" ${AGENT_ARGS:-} \
        >/dev/null 2>"$tmp/agent.err" &
      agent_pid=$!
      for _ in $(seq 1 200); do
        grep -q "sniffer agent for device" "$tmp/agent.err" && break
        kill -0 "$agent_pid" 2>/dev/null || { echo "conn_bench: agent exited:" >&2; tail -5 "$tmp/agent.err" >&2; exit 1; }
        sleep 0.05
      done
      sleep 1.5
      cpu0=$(cpu_ns "$agent_pid")
      timeout 180 "$py" "$here/tools/cql/conn_load.py" --port "$port" --connections "$conns" \
        --interval "$interval" --queries "$queries" --procs "$load_procs" --deadline 170 --per-conn "$tmp/perconn" "${flood_args[@]}" >"$tmp/load.out" 2>"$tmp/load.err" &
      load_pid=$!
      threads=0 rss=0
      while kill -0 "$load_pid" 2>/dev/null; do
        t=$(status_of "$agent_pid" Threads) r=$(status_of "$agent_pid" VmRSS)
        [ "${t:-0}" -gt "$threads" ] && threads=$t
        [ "${r:-0}" -gt "$rss" ] && rss=$r
        sleep 0.2
      done
      wait "$load_pid" || { echo "conn_bench: load failed:" >&2; cat "$tmp/load.err" >&2; exit 1; }
      answered=$("$py" -c 'import json,sys; print(json.load(open(sys.argv[1]))["answered"])' "$tmp/load.out")
      if [ "$flood" != 0 ]; then
        frames=$("$py" -c 'import json,sys; print(json.load(open(sys.argv[1])).get("flood_frames", 0))' "$tmp/load.out")
        echo "  flood connection: $frames frames sent"
      fi
      shared=$({ cat "$tmp"/perconn.* 2>/dev/null || true; } | awk '{ n[$1]++ } END { s = 0; for (p in n) if (n[p] > 1) s += n[p]; print s }')
      rm -f "$tmp"/perconn.*
      # Counted once the cumulative query count stops rising for two seconds (at most 30 s).
      prev=-1 same=0
      for _ in $(seq 1 60); do
        sleep 0.5
        t=$(status_of "$agent_pid" Threads)
        [ "${t:-0}" -gt "$threads" ] && threads=$t
        tail -n +"$((before_lines + 1))" "$tmp/aggr.out" >"$tmp/aggr.round"
        now=$(last_of "$tmp/aggr.round" agents.qz_cstar_query.queries.tput)
        if [ "$now" = "$prev" ]; then same=$((same + 1)); else same=0; fi
        prev=$now
        [ "$now" -ge "$answered" ] && [ "$same" -ge 2 ] && break
        [ "$same" -ge 4 ] && break
      done
      cpu1=$(cpu_ns "$agent_pid")
      hwm=$(status_of "$agent_pid" VmHWM)
      kill -TERM "$agent_pid" 2>/dev/null || true
      for _ in $(seq 1 100); do kill -0 "$agent_pid" 2>/dev/null || break; sleep 0.1; done
      kill -9 "$agent_pid" 2>/dev/null || true
      wait "$agent_pid" 2>/dev/null || true
      agent_pid=""
      counted=$(last_of "$tmp/aggr.round" agents.qz_cstar_query.queries.tput)
      drops=$(last_of "$tmp/aggr.round" agents.all.libpcap.lo.packets_dropped.tput)
      [ "${hwm:-0}" -gt "$rss" ] && rss=$hwm
      echo "$conns $mode $round $answered $counted $drops $threads $rss $((cpu1 - cpu0))" | tee -a "$results" |
        awk -v shared="$shared" '{printf "  %5d conns %-5s round %d: answered %d counted %d, pcap drops %d, threads %d, rss %.1f MB, cpu %.3f s, %d on a shared client port\n",
              $1, $2, $3, $4, $5, $6, $7, $8 / 1024, $9 / 1e9, shared}'
    done
  done
done

"$py" - "$results" <<'EOF'
import statistics
import sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
by = {}
for conns, mode, _, answered, counted, drops, threads, rss, ns in rows:
    c = int(counted)
    by.setdefault((int(conns), mode), []).append(dict(
        answered=int(answered), counted=c, lost=int(answered) - c, drops=int(drops), threads=int(threads),
        rss=int(rss) / 1024, us=int(ns) / 1e3 / c if c else float("nan")))
def mmm(v, fmt):
    v = sorted(v)
    return "/".join(fmt.format(x) for x in (v[0], statistics.median(v), v[-1]))
print("\nmin/median/max over rounds")
print(f"{'conns':>6} {'mode':<6} {'answered':>20} {'not counted':>14} {'pcap drops':>12} {'threads':>10} {'rss MB':>17} {'cpu us/query':>18}")
for (conns, mode), rs in sorted(by.items()):
    print(f"{conns:>6} {mode:<6} {mmm([r['answered'] for r in rs], '{:.0f}'):>20} {mmm([r['lost'] for r in rs], '{:.0f}'):>14}"
          f" {mmm([r['drops'] for r in rs], '{:.0f}'):>12} {mmm([r['threads'] for r in rs], '{:.0f}'):>10}"
          f" {mmm([r['rss'] for r in rs], '{:.1f}'):>17} {mmm([r['us'] for r in rs], '{:.2f}'):>18}")
modes = sorted({m for _, m in by})
if "sync" in modes:
    for (conns, mode), rs in sorted(by.items()):
        if mode == "sync" or (conns, "sync") not in by:
            continue
        base = statistics.median(r["us"] for r in by[(conns, "sync")])
        print(f"{conns:>6} {mode}/sync cpu per query (medians): {statistics.median(r['us'] for r in rs) / base:.2f}x")
EOF
