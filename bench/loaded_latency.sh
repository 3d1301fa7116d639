#!/usr/bin/env bash
# kestrun's latency and jitter beside ping's, on a delay line of 10 ms each
# way, on a quiet machine and then on a loaded one. Two network namespaces
# made here are joined by the project's delay line (kestrun-delay-line); the
# test server and the HTTPS configuration service live on the far side,
# kestrun and ping on the near one. The loaded machine: 24 busy loops at
# nice -10 beside kestrun, with the test server and the delay line at
# real-time priority (chrt -f 50), so that only the client competes. ping
# crosses the same line every 10 ms over the seconds of kestrun's latency
# stage (it ends when the download begins). Prints, per run, kestrun's
# latency (median of its pings) and jitter (mean difference between
# consecutive round trips) beside the same figures of ping's round trips.
# Needs root; touches nothing outside the two namespaces, which it removes
# at the end, and ends the busy loops it started.
# Usage: bench/loaded_latency.sh [RUNS per scene, default 3] [KESTRUN binary]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
bin=$root/build/release/bin
runs=${1:-3}
kestrun=${2:-$bin/kestrun}
pings=40
busy_loops=24
[[ $(id -u) -eq 0 ]] || { echo "bench/loaded_latency.sh needs root for ip netns" >&2; exit 1; }
[[ -x $kestrun && -x $bin/kestrun-testserver && -x $bin/kestrun-delay-line ]] ||
  { echo "build the release preset first" >&2; exit 1; }

id=$$
srv=kll-srv-$id cli=kll-cli-$id
far=10.214.0.2
work=$(mktemp -d /tmp/kestrun-loaded-latency.XXXXXX)
pids=()
busy=()
cleanup() {
  for p in "${busy[@]}" "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${busy[@]}" "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  ip netns del "$srv" 2>/dev/null || true
  ip netns del "$cli" 2>/dev/null || true
  rm -rf "/etc/netns/$cli" "$work"
  rmdir /etc/netns 2>/dev/null || true
}
trap cleanup EXIT

"$root/scripts/local-services" init "$work"
ip netns add "$srv"
ip netns add "$cli"
ip -n "$srv" link set lo up
ip -n "$cli" link set lo up
mkdir -p "/etc/netns/$cli"
printf '127.0.0.1 localhost\n%s config.kestrun.example www.kestrun.example ts-one.kestrun.example\n' \
  "$far" >"/etc/netns/$cli/hosts"
echo "nameserver 127.0.0.1" >"/etc/netns/$cli/resolv.conf"

chrt -f 50 "$bin/kestrun-delay-line" --delay-ms 10 --near-netns "/var/run/netns/$cli" \
  --far-netns "/var/run/netns/$srv" >"$work/line.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^ready' "$work/line.out" && break; sleep 0.1; done
grep -q '^ready' "$work/line.out" || { echo "the delay line did not start: $(cat "$work/line.out")" >&2; exit 1; }

spawn_srv() {
  local out=$1
  shift
  ip netns exec "$srv" "$@" >"$out" 2>&1 &
  pids+=($!)
}
spawn_srv "$work/https.out" python3 "$root/tests/tools/https_service.py" --host "$far" --port 443 \
  --cert "$work/certs/server.crt" --key "$work/certs/server.key" --scenario "$work/scenario.json"
spawn_srv "$work/ts.out" chrt -f 50 "$bin/kestrun-testserver" --host "$far" --port 8080 --quiet
for out in https ts; do
  for _ in $(seq 100); do grep -q '^listening on' "$work/$out.out" && break; sleep 0.1; done
  grep -q '^listening on' "$work/$out.out" || { echo "$out did not start: $(cat "$work/$out.out")" >&2; exit 1; }
done
python3 - "$work" "$pings" "$far" <<'PY'
import json, sys
d, pings, far = sys.argv[1], int(sys.argv[2]), sys.argv[3]
doc = {
    "app": {"ispName": "Loopback"},
    "suite": {"global": {"engine": {"testDurationSeconds": 1, "threadCount": 1}},
              "testStage": {"latency": {"pingCount": pings, "method": "Median"},
                            "serverSelection": {"pingCount": 3}}},
    "servers": [{"id": 1, "host": "ts-one.kestrun.example:8080", "name": "Across the line",
                 "sponsor": "kestrun-testserver", "country": "Loopback"}],
}
json.dump(doc, open(d + "/config.json", "w"))
PY

# One run: kestrun, and ping over its latency stage; prints the figures.
run_once() {
  local scene=$1
  ip netns exec "$cli" python3 - "$kestrun" "$work" "$far" "$scene" <<'PY'
import json, re, signal, statistics, subprocess, sys
kestrun, work, far, scene = sys.argv[1:5]
ping = subprocess.Popen(["ping", "-n", "-i", "0.01", far], stdout=subprocess.PIPE, text=True)
run = subprocess.Popen([kestrun, "-s", "1", "-f", "jsonl", "-p", "no", "--ca-certificate=" + work + "/certs/ca.crt"],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, cwd=work + "/work")
result = None
for line in run.stdout:
    try:
        event = json.loads(line)
    except ValueError:
        continue
    if event.get("type") == "download" and ping.poll() is None:
        ping.send_signal(signal.SIGINT)
    if event.get("type") == "result":
        result = event
run.wait()
if ping.poll() is None:
    ping.send_signal(signal.SIGINT)
text = ping.communicate()[0]
rtts = [float(t) for t in re.findall(r"time=([0-9.]+) ms", text)]
if result is None or len(rtts) < 10:
    print("%-6s no result or too few pings" % scene)
    sys.exit(0)
def jitter(xs):
    return statistics.mean(abs(a - b) for a, b in zip(xs, xs[1:]))
latency, kjitter = result["ping"]["latency"], result["ping"]["jitter"]
pmed, pjit = statistics.median(rtts), jitter(rtts)
print("%-6s kestrun %7.3f ms jitter %6.3f | ping (%3d) median %7.3f jitter %6.3f | difference %+7.3f ms, jitter %+7.3f"
      % (scene, latency, kjitter, len(rtts), pmed, pjit, latency - pmed, kjitter - pjit))
PY
}

echo "kestrun: $kestrun; delay line 10 ms each way; $pings pings a run"
for _ in $(seq "$runs"); do run_once quiet; done
for _ in $(seq "$busy_loops"); do
  nice -n -10 sh -c 'while :; do :; done' &
  busy+=($!)
done
for _ in $(seq "$runs"); do run_once loaded; done
