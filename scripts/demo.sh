#!/usr/bin/env bash
# Sets up what is missing, builds, and runs the demo with the trace viewer beside it: QORN and
# its BrekD driver talk over a pseudo-terminal to the BrekD simulator, which runs the slave model.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
# Only what the demo runs: the libraries, the writer, the simulator, the host and the viewer.
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" ${QORN_JOBS:+--parallel "$QORN_JOBS"} --target QORN QORNBrekD QornVCI QornCorvex \
  QORNVersion Mirrox qorn_cdbwrite qorn_demo brekd_sim qorn_host qorn_traceview
bin="$root/build/bin"

run=$(mktemp -d)
sim=""
cleanup() {
  if [ -n "$sim" ]; then kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; fi
  rm -rf "$run"
}
trap cleanup EXIT

# A viewer of our own for the demo, on a socket in a private folder.
export QORN_TRACEWIN="$run/tracewin"
"$bin/qorn_traceview" --idle 1500 > "$run/trace.txt" 2>/dev/null &
viewer=$!
for _ in $(seq 50); do [ -S "$QORN_TRACEWIN" ] && break; sleep 0.05; done

"$bin/qorn_cdbwrite" "$root/tools/demo/demo.json" "$run/demo.cdb"
echo "--- what the CDB holds"
"$bin/qorn_demo" "$run/demo.cdb" "COM1"

# The simulator runs until it is signalled; each signal start runs the next answer.
"$bin/brekd_sim" --answer 0bb8 --answer 0bb9 > "$run/sim.out" &
sim=$!
for _ in $(seq 100); do grep -q '^export ' "$run/sim.out" 2>/dev/null && break; sleep 0.05; done
eval "$(grep '^export ' "$run/sim.out")"
echo "--- BrekD simulator on $QORN_COM1"

for slave in "SIO1 NONE" "BREKD 1"; do
  echo "--- qorn_host, slave string \"$slave\""
  "$bin/qorn_host" "$run/demo.cdb" "$slave" --describe --service 300 3 7 --service 301 3 --signal MOTOR Rpm
done

kill -TERM "$sim"
wait "$sim"
sim=""
echo "--- the simulator's slave model received:"
grep '^slave commands' "$run/sim.out"
wait "$viewer" || true
echo "--- trace viewer received:"
cat "$run/trace.txt"
