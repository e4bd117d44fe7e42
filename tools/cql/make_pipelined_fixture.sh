#!/usr/bin/env bash
# Captures a pipelined load over a network path with MTU 1500: the fake server and the real
# client (python3-cassandra, prepared INSERT/SELECT executions, 64 in flight, protocol v4, LZ4)
# in two network namespaces joined by a veth pair, captured with tcpdump on the server's end.
# Needs root, iproute2, tcpdump, python3-cassandra, python3-lz4, python3-snappy.
#
# usage: make_pipelined_fixture.sh OUT.pcap [COUNT] [CONCURRENCY] [COMPRESSION]
# Exit status 3: tcpdump dropped packets (try again).
# The committed fixture is tests/cql/data/cql-v4-lz4-pipelined.pcap:
#   tools/cql/make_pipelined_fixture.sh tests/cql/data/cql-v4-lz4-pipelined.pcap 400 64 lz4
# then refresh its golden: QZ_UPDATE_GOLDEN=1 qz_cql_tests --gtest_filter='*Pipelined*'.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$1
count=${2:-400}
concurrency=${3:-64}
compression=${4:-lz4}
py=/usr/bin/python3
port=19142
tag=qz$$
cns=${tag}c sns=${tag}s
caddr=10.231.0.1 saddr=10.231.0.2
tmp=$(mktemp -d)
srv="" dump=""

cleanup() {
  [ -n "$dump" ] && kill "$dump" 2>/dev/null && wait "$dump" 2>/dev/null || true
  [ -n "$srv" ] && kill "$srv" 2>/dev/null && wait "$srv" 2>/dev/null || true
  ip netns del "$cns" 2>/dev/null || true
  ip netns del "$sns" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

ip netns add "$cns"
ip netns add "$sns"
ip link add "${tag}a" type veth peer name "${tag}b"
ip link set "${tag}a" netns "$cns"
ip link set "${tag}b" netns "$sns"
ip -n "$cns" addr add "$caddr/24" dev "${tag}a"
ip -n "$sns" addr add "$saddr/24" dev "${tag}b"
for ns in "$cns" "$sns"; do ip -n "$ns" link set lo up; done
# One MTU-sized segment per packet, as a real network carries them (no segmentation offload).
ip -n "$cns" link set "${tag}a" mtu 1500 gso_max_segs 1 up
ip -n "$sns" link set "${tag}b" mtu 1500 gso_max_segs 1 up

ip netns exec "$sns" $py "$here/fake_server.py" --host "$saddr" --port $port --shuffle --ready-file "$tmp/ready" &
srv=$!
for _ in $(seq 50); do [ -f "$tmp/ready" ] && break; sleep 0.1; done
# Immediate mode: every packet reaches the file at once (none waits in a capture block when
# tcpdump is stopped).
ip netns exec "$sns" tcpdump -i "${tag}b" --immediate-mode -B 16384 -U -s 0 -w "$tmp/out.pcap" "tcp port $port" 2>"$tmp/dump.err" &
dump=$!
for _ in $(seq 100); do grep -q listening "$tmp/dump.err" 2>/dev/null && break; sleep 0.1; done
sleep 0.3
ip netns exec "$cns" $py "$here/client.py" --host "$saddr" --port $port --protocol 4 --compression "$compression" \
  --scenario load --count "$count" --concurrency "$concurrency"
sleep 0.5
kill -INT "$dump"
wait "$dump" 2>/dev/null || true
dump=""
if ! grep -q "packets captured" "$tmp/dump.err" || grep -q "^0 packets captured" "$tmp/dump.err"; then
  echo "tcpdump captured nothing:" >&2
  cat "$tmp/dump.err" >&2
  exit 1
fi
grep -E "packets (captured|received|dropped)" "$tmp/dump.err" >&2 || true
# A capture that lost packets (a loaded machine) is no fixture: exit 3, the caller may try again.
if ! grep -q "^0 packets dropped by kernel" "$tmp/dump.err"; then
  echo "tcpdump dropped packets" >&2
  exit 3
fi
cp "$tmp/out.pcap" "$out"
echo "wrote $out ($(stat -c %s "$out") bytes)"
