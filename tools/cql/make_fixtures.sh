#!/usr/bin/env bash
# Re-creates the CQL fixture captures in tests/cql/data/: the fake server and the real client on
# loopback, captured with tcpdump -i lo. Needs root (tcpdump), python3-cassandra, python3-lz4,
# python3-snappy. Afterwards refresh the golden event lists:
#   QZ_UPDATE_GOLDEN=1 qz_cql_tests --gtest_filter='Capture*'
# and cross-check the v3/v4 ones with tools/cql/crosscheck_tshark.py.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/../../tests/cql/data}
py=/usr/bin/python3
port=19142
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

capture() {  # name, server args, client args...
  local name=$1 server_args=$2
  shift 2
  rm -f "$tmp/ready"
  $py "$here/fake_server.py" --port $port $server_args --ready-file "$tmp/ready" &
  local srv=$!
  for _ in $(seq 50); do [ -f "$tmp/ready" ] && break; sleep 0.1; done
  tcpdump -i lo -U -s 0 -w "$tmp/$name.pcap" "tcp port $port" 2>"$tmp/dump.err" &
  local dump=$!
  for _ in $(seq 100); do grep -q listening "$tmp/dump.err" 2>/dev/null && break; sleep 0.1; done
  sleep 0.5
  "$@" || echo "client failed for $name" >&2
  sleep 1
  kill "$dump"; wait "$dump" 2>/dev/null || true
  kill "$srv"; wait "$srv" 2>/dev/null || true
  cp "$tmp/$name.pcap" "$out/$name.pcap"
  echo "wrote $out/$name.pcap ($(stat -c %s "$out/$name.pcap") bytes)"
}

for v in 1 2 3 4; do
  for c in none lz4 snappy; do
    capture "cql-v$v-$c" "" $py "$here/client.py" --port $port --protocol $v --compression $c
  done
done
capture cql-v4-auth "--auth fixture:fixture-secret" \
  $py "$here/client.py" --port $port --protocol 4 --compression none --user fixture --password fixture-secret
capture cql-v3-badauth "--auth fixture:fixture-secret" \
  $py "$here/client.py" --port $port --protocol 3 --compression lz4 --user fixture --password wrong-secret --scenario badauth
