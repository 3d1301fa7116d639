#!/usr/bin/env bash
# Aggregate loopback throughput of kestrun-testserver with 8 connections,
# beside iperf3 on the same machine. Loopback only.
set -euo pipefail
source "$(dirname "$0")/testserver.sh" "${1:-release}"
"$bin/kestrun-testserver-throughput" "$port" 8 5 download
"$bin/kestrun-testserver-throughput" "$port" 8 5 upload
if command -v iperf3 >/dev/null; then
  iperf3 -s -1 -p 5299 >/dev/null 2>&1 &
  sleep 0.5
  iperf3 -c 127.0.0.1 -p 5299 -P 8 -t 5 | grep SUM | tail -2
fi
