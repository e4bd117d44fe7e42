#!/usr/bin/env bash
# Live-capture benchmark: tcpreplay sends the whole-agent benchmark's capture (100 connections x
# 2,000 QUERY/RESULT pairs) onto lo at top speed while the agent captures on lo with local sinks
# (fake API, stand-in aggregator, metrics-agent peer when built). Reports the queries sent and
# counted, libpcap's drops and the agent's CPU per query. Root only (live capture, replay); skips
# otherwise. Not part of `make test`; run it by hand:
#
#   sudo tools/live_bench.sh [BUILD_DIR] [NUM_PROCS] [ROUNDS]
#
#   AGENT_CPUS, REPLAY_CPUS   taskset CPU lists for the agent and for tcpreplay (default: none)
#   CONNECTIONS, PAIRS        size of the generated capture (default 100 x 2000)
#
# Traffic goes to lo only, with its MAC addresses rewritten to ones lo does not own, so the
# kernel drops the frames after the capture has seen them. Each step has a time limit.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-build}"
nprocs="${2:-1}"
rounds="${3:-1}"
case "$build" in /*) ;; *) build="$here/$build" ;; esac
agent="$build/qz-cstar-query"
gobpeer="$build/tools/gobpeer/gobpeer"
py=/usr/bin/python3
conns="${CONNECTIONS:-100}"
pairs="${PAIRS:-2000}"

if [ "$(id -u)" -ne 0 ]; then
  echo "live_bench: skipped: needs root (live capture on lo and tcpreplay)"
  exit 0
fi
for t in tcpreplay tcprewrite; do
  command -v "$t" >/dev/null || { echo "live_bench: skipped: $t is not installed (apt-get install tcpreplay)"; exit 0; }
done
[ -x "$agent" ] || { echo "live_bench: $agent not built" >&2; exit 1; }

agent_pin=() replay_pin=()
[ -n "${AGENT_CPUS:-}" ] && agent_pin=(taskset -c "$AGENT_CPUS")
[ -n "${REPLAY_CPUS:-}" ] && replay_pin=(taskset -c "$REPLAY_CPUS")

tmp="$(mktemp -d /tmp/qz-live-bench-XXXXXX)"
pids=()
agent_pid=""
. "$here/tools/sinks.sh"
trap stop_agent_and_sinks EXIT

# The capture, with destination and source MACs that lo does not own.
timeout 300 "$py" "$here/tools/cql/gen_bench_capture.py" --out "$tmp/gen.pcap" \
  --connections "$conns" --pairs "$pairs"
timeout 120 tcprewrite --enet-dmac=02:00:00:00:00:01 --enet-smac=02:00:00:00:00:02 \
  --infile="$tmp/gen.pcap" --outfile="$tmp/big.pcap"
sent_queries=$(( conns * pairs ))

# The sinks.
start_sinks

# The agent's context switches (its CPU time: cpu_ns of sinks.sh).
switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches/ {s += $2} END {printf "%d\n", s}'; }

echo "live_bench: $sent_queries queries ($conns x $pairs), num-procs $nprocs," \
  "agent cpus ${AGENT_CPUS:-any}, replay cpus ${REPLAY_CPUS:-any}"
for round in $(seq 1 "$rounds"); do
  before_lines=$(wc -l <"$tmp/aggr.out")
  # taskset and env exec the agent, so $! is its pid.
  "${agent_pin[@]}" env -i PATH=/usr/bin:/bin SSL_CERT_FILE="$tmp/certs/ca.pem" "$agent" \
    --host-id=42 --api-token=bench-token --api-uri="https://127.0.0.1:$api_port/api" \
    --aggr-uri="127.0.0.1:$aggr_port" --run-dir="$tmp/run" --lock-dir="$tmp/lock" --log-type=stderr \
    --binding=127.0.0.1:9042 --capture-device=lo --num-procs="$nprocs" >/dev/null 2>"$tmp/agent.err" &
  agent_pid=$!
  # Capturing once the sniffer is made and a tick has gone by.
  for _ in $(seq 1 200); do
    grep -q "sniffer agent for device" "$tmp/agent.err" && break
    kill -0 "$agent_pid" 2>/dev/null || { echo "live_bench: agent exited:" >&2; tail -5 "$tmp/agent.err" >&2; exit 1; }
    sleep 0.05
  done
  sleep 1.5
  cpu0=$(cpu_ns "$agent_pid") sw0=$(switches "$agent_pid")
  "${replay_pin[@]}" timeout 120 tcpreplay --intf1=lo --topspeed --preload-pcap "$tmp/big.pcap" \
    >"$tmp/replay.out" 2>&1
  # Counted once the cumulative query count stops rising for two seconds (at most 20 s).
  prev=-1 same=0
  for _ in $(seq 1 40); do
    sleep 0.5
    tail -n +"$((before_lines + 1))" "$tmp/aggr.out" >"$tmp/aggr.out.round"
    now=$(last_of "$tmp/aggr.out.round" agents.qz_cstar_query.queries.tput)
    if [ "$now" = "$prev" ]; then same=$((same + 1)); else same=0; fi
    prev=$now
    [ "$now" -ge "$sent_queries" ] && [ "$same" -ge 2 ] && break
    [ "$same" -ge 4 ] && break
  done
  cpu1=$(cpu_ns "$agent_pid") sw1=$(switches "$agent_pid")
  kill -TERM "$agent_pid" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 "$agent_pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$agent_pid" 2>/dev/null || true
  wait "$agent_pid" 2>/dev/null || true
  agent_pid=""
  r="$tmp/aggr.out.round"
  counted=$(last_of "$r" agents.qz_cstar_query.queries.tput)
  pfx=agents.all.libpcap.lo
  recv=$(last_of "$r" "$pfx.packets_received.tput")
  drops=$(last_of "$r" "$pfx.packets_dropped.tput")
  ifdrops=$(last_of "$r" "$pfx.packets_ifdropped.tput")
  actual=$(grep -o 'Actual: [0-9]* packets' "$tmp/replay.out" | awk '{print $2}')
  rate=$(grep -o 'Rated: [0-9.]* Bps, [0-9.]* Mbps, [0-9.]* pps' "$tmp/replay.out" | awk '{print $6}')
  "$py" - "$round" "$sent_queries" "$counted" "$actual" "$rate" "$recv" "$drops" "$ifdrops" \
    "$((cpu1 - cpu0))" "$((sw1 - sw0))" <<'EOF'
import sys
rnd, sent, counted, pkts, pps, recv, drops, ifdrops, ns, sw = sys.argv[1:]
cpu = int(ns) / 1e9
n = float(counted)
per = cpu / n * 1e6 if n > 0 else float("nan")
print(f"round {rnd}: queries sent {sent} counted {n:.0f} lost {int(sent) - n:.0f}; packets sent {pkts or '?'}"
      f" at {pps or '?'} pps, captured {float(recv):.0f}, pcap drops {float(drops):.0f}, interface drops {float(ifdrops):.0f};"
      f" agent cpu {cpu:.3f} s = {per:.2f} us/query, {sw} context switches")
EOF
done
