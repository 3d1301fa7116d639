#!/usr/bin/env bash
# Download and upload throughput of the transfer stages against
# kestrun-testserver with 1 and 8 connections, beside iperf3 on the same
# machine. Loopback only.
set -euo pipefail
source "$(dirname "$0")/testserver.sh" "${1:-release}"
KESTRUN_TEST_PORT=$port "$bin/transfer_bench"
if command -v iperf3 >/dev/null; then
  for n in 1 8; do
    iperf3 -s -1 -p 5299 >/dev/null 2>&1 &
    sleep 0.5
    echo "iperf3 -P $n:"
    iperf3 -c 127.0.0.1 -p 5299 -P "$n" -t 4 | grep -E "SUM|sender|receiver" | tail -2
  done
fi
