#!/usr/bin/env bash
# Sets up what is missing, builds, and runs the demo with the trace viewer beside it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORN_TESTS=ON
bin="$root/build/bin"

# A viewer of our own for the demo, on a socket in a private folder.
run=$(mktemp -d)
trap 'rm -rf "$run"' EXIT
export QORN_TRACEWIN="$run/tracewin"
"$bin/qorn_traceview" --idle 1500 > "$run/trace.txt" 2>/dev/null &
viewer=$!
for _ in $(seq 50); do [ -S "$QORN_TRACEWIN" ] && break; sleep 0.05; done

"$bin/qorn_cdbwrite" "$root/tools/demo/demo.json" "$run/demo.cdb"
"$bin/qorn_demo" "$run/demo.cdb" "COM1"
wait "$viewer" || true
echo "--- trace viewer received:"
cat "$run/trace.txt"
