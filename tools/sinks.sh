# Local sinks for a run of the agent, sourced by demo.sh, live_bench.sh, conn_bench.sh and
# thread_profile.sh.
# Needs $py, $here, $tmp, $gobpeer and the array pids (each started peer is added to it);
# stop_sinks, the callers' exit trap, stops them and removes $tmp.

stop_sinks() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}

# The exit trap of a run with at most one agent at a time, in $agent_pid: kills it, then the sinks.
stop_agent_and_sinks() {
  [ -n "${agent_pid:-}" ] && kill -9 "$agent_pid" 2>/dev/null || true
  stop_sinks
}

# A process's CPU time in nanoseconds (every thread's run time).
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%d\n", s}'; }
# The last value of a cumulative point in an aggregator listener's output, or 0.
last_of() { awk -v n="$2" '$1 == "obs" && $2 == n { v = $3 } END { printf "%d\n", v }' "$1"; }

first_line() {  # file, seconds
  for _ in $(seq 1 $(( $2 * 20 ))); do
    if [ -s "$1" ] && head -1 "$1" | grep -q .; then head -1 "$1"; return 0; fi
    sleep 0.05
  done
  return 1
}

# The vendor API over TLS with a throwaway CA, the aggregator on UDP (binary) and, when the Go
# peer is built, the metrics agent of host 42. Sets api_line, api_port, aggr_port and
# metrics_peer (1 when the metrics-agent peer runs, else 0).
start_sinks() {
  mkdir -p "$tmp/certs" "$tmp/run"
  timeout 60 "$py" "$here/tools/api/fake_api.py" --make-certs "$tmp/certs" >/dev/null
  "$py" "$here/tools/api/fake_api.py" --cert "$tmp/certs/leaf.pem" --key "$tmp/certs/leaf.key" \
    >"$tmp/api.out" 2>"$tmp/api.err" &
  pids+=($!)
  api_line="$(first_line "$tmp/api.out" 20)"
  api_port="$("$py" -c 'import json,sys; print(json.loads(sys.argv[1])["port"])' "$api_line")"
  "$py" "$here/tools/aggr_listen.py" udp --binary >"$tmp/aggr.out" 2>"$tmp/aggr.err" &
  pids+=($!)
  aggr_port="$(first_line "$tmp/aggr.out" 20 | awk '{print $2}')"
  metrics_peer=0
  [ -x "$gobpeer" ] || return 0
  mkdir -p "$tmp/run/qz-cstar-metrics_42"
  "$gobpeer" listen -path "$tmp/run/qz-cstar-metrics_42/ipc" >"$tmp/metrics.out" 2>"$tmp/metrics.err" &
  pids+=($!)
  first_line "$tmp/metrics.out" 20 >/dev/null
  metrics_peer=1
}
