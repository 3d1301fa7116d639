# Sourced by the loopback benchmarks: starts kestrun-testserver of the given
# preset on a free loopback port, ends it when the script exits, and sets
# $bin (the preset's bin folder) and $port.
preset=${1:-release}
bin="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/$preset/bin"
out=$(mktemp)
"$bin/kestrun-testserver" --port 0 --quiet >"$out" &
server=$!
trap 'kill $server 2>/dev/null; rm -f "$out"' EXIT
for _ in $(seq 50); do grep -q "listening on" "$out" && break; sleep 0.1; done
port=$(sed -n 's/^listening on 127.0.0.1://p' "$out")
