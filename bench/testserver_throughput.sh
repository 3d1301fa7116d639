#!/usr/bin/env bash
# Aggregate loopback throughput of kestrun-testserver with 8 connections,
# beside iperf3 on the same machine. Loopback only.
set -euo pipefail
preset=${1:-release}
bin="$(cd "$(dirname "$0")/.." && pwd)/build/$preset/bin"
out=$(mktemp)
"$bin/kestrun-testserver" --port 0 --quiet >"$out" &
server=$!
trap 'kill $server 2>/dev/null; rm -f "$out"' EXIT
for _ in $(seq 50); do grep -q "listening on" "$out" && break; sleep 0.1; done
port=$(sed -n 's/^listening on 127.0.0.1://p' "$out")
"$bin/kestrun-testserver-throughput" "$port" 8 5 download
"$bin/kestrun-testserver-throughput" "$port" 8 5 upload
if command -v iperf3 >/dev/null; then
  iperf3 -s -1 -p 5299 >/dev/null 2>&1 &
  sleep 0.5
  iperf3 -c 127.0.0.1 -p 5299 -P 8 -t 5 | grep SUM | tail -2
fi
