#!/usr/bin/env bash
# Runs the agent once over a capture file with every peer it talks to, in a temporary directory,
# and shows what happened: the start-up line, the metrics of each second, the query samples,
# what the API received and the exit status.
#
#   tools/demo.sh [BUILD_DIR] [CAPTURE] [BINDING]
#
# CAPTURE defaults to a committed capture of the python3-cassandra driver (protocol v4, LZ4), and
# BINDING to the server endpoint in it. No root needed: as root the agent runs as nobody.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-build}"
capture="${2:-}"
binding="${3:-}"
[ -n "$capture" ] || capture="$here/tests/cql/data/cql-v4-lz4.pcap"
[ -n "$binding" ] || binding="127.0.0.1:19142"
case "$build" in /*) ;; *) build="$here/$build" ;; esac
case "$capture" in /*) ;; *) capture="$PWD/$capture" ;; esac
agent="$build/qz-cstar-query"
gobpeer="$build/tools/gobpeer/gobpeer"
py=/usr/bin/python3
[ -x "$agent" ] || { echo "demo: $agent not built (make build)" >&2; exit 1; }
[ -r "$capture" ] || { echo "demo: cannot read $capture" >&2; exit 1; }

tmp="$(mktemp -d /tmp/qz-demo-XXXXXX)"
chmod 0755 "$tmp"
pids=()
. "$here/tools/sinks.sh"
trap stop_sinks EXIT

# The sinks: the vendor API over TLS with a throwaway CA, the aggregator on UDP, the metrics agent.
start_sinks
if [ "$metrics_peer" = 1 ]; then
  chmod 0777 "$tmp/run/qz-cstar-metrics_42/ipc"  # the agent may run as nobody
else
  echo "(no metrics-agent peer: Go is not installed; samples are not shown)"
fi
control_port="$("$py" -c 'import json,sys; print(json.loads(sys.argv[1])["control"])' "$api_line")"

# The agent, without root.
run=()
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null &&
   setpriv --reuid=65534 --regid=65534 --clear-groups -- test -x "$agent" 2>/dev/null &&
   setpriv --reuid=65534 --regid=65534 --clear-groups -- test -r "$capture" 2>/dev/null; then
  run=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
  chmod 0777 "$tmp" "$tmp/run"
fi
echo "== running ${run[*]:+as nobody: }$agent"
echo "   capture $capture, binding $binding"
set +e
env -i PATH=/usr/bin:/bin SSL_CERT_FILE="$tmp/certs/ca.pem" "${run[@]}" "$agent" \
  --host-id=42 --api-token=demo-token --api-uri="https://127.0.0.1:$api_port/api" \
  --aggr-uri="127.0.0.1:$aggr_port" --run-dir="$tmp/run" --lock-dir="$tmp/lock" --log-type=stderr \
  --dump-file="$capture" --binding="$binding" 2>"$tmp/agent.err"
status=$?
set -e
sleep 0.5

echo
echo "== start-up"
grep -o 'qz-cstar-query version .* starting, .*' "$tmp/agent.err" || true

echo
echo "== metrics per second (aggregator)"
"$py" - "$tmp/aggr.out" <<'EOF'
import collections, sys
per = collections.OrderedDict()
ts = None
for line in open(sys.argv[1]):
    f = line.split()
    if f[:1] == ["packet"]:
        ts = int(f[4])
        per.setdefault(ts, {})
    elif f[:1] == ["obs"] and ts is not None:
        per[ts][f[1]] = (float(f[2]), f[3])
for ts, pts in per.items():
    q = pts.get("host.totals.queries.tput", (0, ""))[0]
    fams = sorted({n.split(".")[3] for n in pts if n.startswith("host.queries.") and n.count(".") >= 4})
    print(f"  second {ts}: {len(pts)} points, {q:.0f} queries, {len(fams)} query families")
    for n in sorted(pts):
        if n.startswith("host.totals.") or n.startswith("agents.qz_cstar_query.queries"):
            print(f"    {n} = {pts[n][0]:g} ({pts[n][1]})")
EOF

if [ -s "$tmp/metrics.out" ]; then
  echo
  echo "== query samples (metrics agent)"
  "$py" - "$tmp/metrics.out" <<'EOF'
import base64, json, sys
n = 0
for line in open(sys.argv[1]):
    if not line.startswith("sample "):
        continue
    s = json.loads(line.split(" ", 2)[2])
    text = base64.b64decode(s.get("Text") or "").decode("utf-8", "replace")
    print(f"  {s['Query']:016x} db={s['Database']} latency={s['Latency']:.6f}s  {text[:100]}")
    n += 1
print(f"  ({n} samples)")
EOF
fi

echo
echo "== what the API received"
curl -s "http://127.0.0.1:$control_port/requests" >"$tmp/requests.json"
"$py" - "$tmp/requests.json" <<'EOF'
import json, sys
for r in json.load(open(sys.argv[1])):
    line = "  %-4s %s" % (r["method"], r["path"])
    try:
        body = json.loads(r["body"]) if r["body"] else None
    except ValueError:
        body = None
    if r["path"].endswith("/events") and isinstance(body, dict):
        line += "  [%s] %s" % (body.get("type"), body.get("message"))
    elif r["path"].endswith("/queries") and isinstance(body, list):
        line += "  %d digests: %s" % (len(body), "; ".join(q["digest"][:40] for q in body[:4]))
    elif r["path"].endswith("/checkin") and isinstance(body, dict):
        line += "  version %s, %d tasks" % (body.get("version"), len(body.get("tasks") or []))
    print(line)
EOF

echo
echo "== exit status: $status"
grep -o 'qz-cstar-query version .* exiting main.*' "$tmp/agent.err" || tail -3 "$tmp/agent.err"
exit "$status"
