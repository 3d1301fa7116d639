#!/usr/bin/env bash
# The client's CPU seconds per GB in the download stage beside a raw
# recv(MSG_TRUNC) loop of 32 KiB reads running at the same time, against
# kestrun-testserver on loopback, in each command mode; each mode is run
# REPETITIONS times (default 5) and summarised (mean, median, stddev, cv).
# Loopback only.
#
# The server runs on the first half of the CPUs and the client on the other:
# a reader that shares a core with its sender pays per byte a different
# price than one that does not, and left to the scheduler that placement,
# not the client's code, would decide most of the difference.
# Usage: bench/download_cpu.sh [PRESET [REPETITIONS [PROGRAM [ARG...]]]]
#   PROGRAM: another build of download_cpu_bench to measure (for example one
#   kept from an earlier commit); the test server is always the preset's.
#   ARGs go to the program (--benchmark_filter=..., --benchmark_format=json).
set -euo pipefail
source "$(dirname "$0")/testserver.sh" "${1:-release}"
program=${3:-$bin/download_cpu_bench}
cpus=$(nproc)
half=$((cpus / 2))
((half > 0)) || half=1
taskset -a -p -c "0-$((half - 1))" "$server" >/dev/null
KESTRUN_TEST_PORT=$port taskset -c "$((cpus > 1 ? half : 0))-$((cpus - 1))" "$program" \
  --benchmark_repetitions="${2:-5}" --benchmark_counters_tabular=true "${@:4}"
