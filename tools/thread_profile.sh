#!/usr/bin/env bash
# Instructions per thread of one agent run over the whole-agent benchmark's capture (100
# connections x 2,000 QUERY/RESULT pairs), under callgrind with local sinks (fake API, stand-in
# aggregator, metrics-agent peer when built). Counts, unlike timings, repeat whatever else the
# machine does. Not part of `make test`; run it by hand:
#
#   tools/thread_profile.sh [BUILD_DIR] [NUM_PROCS] [OUT_DIR]
#
#   CONNS, PAIRS   size of the generated capture (default 100 x 2000; 1 x 1 gives the run's
#                  fixed part: start-up, the one-second wait, shutdown)
#   TIMED=1        no callgrind: the agent runs at full speed (pinned by AGENT_CPUS, a taskset
#                  CPU list) and tools/thread_cpu.py reports each thread's CPU time, and the CPU
#                  each used while the file reader was busy (a thread near the window's length
#                  bounds the run)
#
# Prints each busy thread's role and count and the whole process's; the callgrind files stay in
# OUT_DIR (cg.<pid>-NN) for callgrind_annotate.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-build}"
nprocs="${2:-4}"
out="${3:-/tmp/qz-thread-profile}"
case "$build" in /*) ;; *) build="$here/$build" ;; esac
agent="$build/qz-cstar-query"
gobpeer="$build/tools/gobpeer/gobpeer"
py=/usr/bin/python3
timed="${TIMED:-0}"
[ "$timed" = 1 ] || command -v valgrind >/dev/null || { echo "thread_profile: valgrind is not installed" >&2; exit 1; }
[ -x "$agent" ] || { echo "thread_profile: $agent not built" >&2; exit 1; }

tmp="$(mktemp -d /tmp/qz-thread-profile-XXXXXX)"
pids=()
. "$here/tools/sinks.sh"
trap stop_sinks EXIT

mkdir -p "$out"
rm -f "$out"/cg.*
timeout 300 "$py" "$here/tools/cql/gen_bench_capture.py" --out "$tmp/big.pcap" --connections "${CONNS:-100}" --pairs "${PAIRS:-2000}"
start_sinks
status=0
agent_args=(--host-id=42 --api-token=bench-token --api-uri="https://127.0.0.1:$api_port/api"
  --aggr-uri="127.0.0.1:$aggr_port" --run-dir="$tmp/run" --lock-dir="$tmp/lock" --log-type=stderr
  --binding=127.0.0.1:9042 --dump-file="$tmp/big.pcap" --num-procs="$nprocs")
if [ "$timed" = 1 ]; then
  pin=()
  [ -n "${AGENT_CPUS:-}" ] && pin=(taskset -c "$AGENT_CPUS")
  env -i PATH=/usr/bin:/bin SSL_CERT_FILE="$tmp/certs/ca.pem" "${pin[@]}" "$agent" "${agent_args[@]}" \
    >"$out/agent.out" 2>"$out/agent.err" &
  agent_pid=$!
  "$py" "$here/tools/thread_cpu.py" "$agent_pid"
  wait "$agent_pid" || status=$?
  echo "thread_profile: num-procs $nprocs, agent status $status"
  exit "$status"
fi
env -i PATH=/usr/bin:/bin SSL_CERT_FILE="$tmp/certs/ca.pem" \
  valgrind --tool=callgrind --separate-threads=yes --callgrind-out-file="$out/cg.%p" \
  "$agent" "${agent_args[@]}" >"$out/agent.out" 2>"$out/agent.err" || status=$?
echo "thread_profile: num-procs $nprocs, agent status $status"

# A thread's role by the functions it ran.
for f in "$out"/cg.*-*; do
  n=$(awk '/^totals:/ {print $2; exit}' "$f")
  role=other
  grep -q 'RunFileLoop\|DispatchFile' "$f" && role=capture-loop
  grep -q 'FileReader::Handler' "$f" && role=pcap-reader
  grep -q 'FinishDigests' "$f" && role=fan-out
  grep -q 'MetricsTask::OnEvent' "$f" && role=metrics
  grep -q 'Sampler::Handle' "$f" && role=sampling
  [ "$n" -gt 5000000 ] && printf '%-14s %13d  %s\n' "$role" "$n" "$(basename "$f")"
done | sort -k2 -n -r
echo "whole process: $(cat "$out"/cg.*-* | awk '/^totals:/ {s += $2} END {print s}')"
exit "$status"
