#!/usr/bin/env bash
# Download and upload throughput of the transfer stages against
# kestrun-testserver with 1 and 8 connections, beside iperf3 on the same
# machine. Loopback only.
set -euo pipefail
preset=${1:-release}
bin="$(cd "$(dirname "$0")/.." && pwd)/build/$preset/bin"
out=$(mktemp)
"$bin/kestrun-testserver" --port 0 --quiet >"$out" &
server=$!
trap 'kill $server 2>/dev/null; rm -f "$out"' EXIT
for _ in $(seq 50); do grep -q "listening on" "$out" && break; sleep 0.1; done
port=$(sed -n 's/^listening on 127.0.0.1://p' "$out")
KESTRUN_TEST_PORT=$port "$bin/transfer_bench"
if command -v iperf3 >/dev/null; then
  for n in 1 8; do
    iperf3 -s -1 -p 5299 >/dev/null 2>&1 &
    sleep 0.5
    echo "iperf3 -P $n:"
    iperf3 -c 127.0.0.1 -p 5299 -P "$n" -t 4 | grep -E "SUM|sender|receiver" | tail -2
  done
fi
