#!/usr/bin/env bash
# Sets up what is missing, builds, and runs the demo with the trace viewer beside it: QORN and
# its BrekD driver talk over a pseudo-terminal to the BrekD simulator, which runs the slave model;
# then QORN boots a simulated BrekC board module behind the kernel-device stand-in.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
# Only what the demo runs: the libraries, the writers, the simulators, the host and the viewer.
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# The programs' targets have their programs' names; the library targets and the toolkit stand-in
# (ToolkitAPIDll.so beside QornVCI) follow.
programs=(qorn_cdbwrite qorn_demo brekd_sim qorn_vcisim qorn_boardsim qorn_host qorn_traceview)
cmake --build "$root/build" ${QORN_JOBS:+--parallel "$QORN_JOBS"} --target "${programs[@]}" QORN QORNBrekD QornVCI \
  QornCorvex QORNVersion Mirrox qorn_toolkit_standin
bin="$root/build/bin"

run=$(mktemp -d)
sim=""
boards=""
vcisim=""
cleanup() {
  if [ -n "$sim" ]; then kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; fi
  if [ -n "$vcisim" ]; then kill "$vcisim" 2>/dev/null || true; wait "$vcisim" 2>/dev/null || true; fi
  if [ -n "$boards" ]; then rm -f "$run/boards-alive"; wait "$boards" 2>/dev/null || true; fi
  rm -rf "$run"
}
trap cleanup EXIT

# A viewer of our own for the demo, on a socket in a private folder.
export QORN_TRACEWIN="$run/tracewin"
"$bin/qorn_traceview" --idle 1500 > "$run/trace.txt" 2>/dev/null &
viewer=$!
for _ in $(seq 50); do [ -S "$QORN_TRACEWIN" ] && break; sleep 0.05; done

# One CDB for every simulator: the ECUs, the flash list the flash cache loads, the BrekD boot
# images and the board and network multiplexer firmware.
"$bin/qorn_cdbwrite" "$root/tools/cdb_writer/slaves.json" "$run/demo.cdb"
echo "--- what the CDB holds"
"$bin/qorn_demo" "$run/demo.cdb" "COM1"

# The simulator runs until it is signalled; each signal start runs the next answer. It starts
# cold: empty flash, so the BrekD boot loads the monitor into RAM and programs the monitor, the
# operating code and the flash CDB.
"$bin/brekd_sim" --cold --answer 0bb8 --answer 0bb9 > "$run/sim.out" &
sim=$!
for _ in $(seq 100); do grep -q '^export ' "$run/sim.out" 2>/dev/null && break; sleep 0.05; done
eval "$(grep '^export ' "$run/sim.out")"
echo "--- BrekD simulator on $QORN_COM1"

# The first boot finds the flash empty and programs it (a progress bar on a terminal); the
# second finds it current. The signal runs with the flash cache on: the slave loads the ECU's
# tables from the flash CDB before the program starts.
echo "--- qorn_host, slave string \"BREKD 1\" (cold BrekD)"
"$bin/qorn_host" "$run/demo.cdb" "BREKD 1" --describe --service 300 3 7 --service 301 3
echo "--- qorn_host, slave string \"BREKD 1\" (warm BrekD)"
"$bin/qorn_host" "$run/demo.cdb" "BREKD 1" --describe --signal MOTOR Rpm

kill -TERM "$sim"
wait "$sim"
sim=""
echo "--- the simulator's controller and slave model:"
grep -E '^(controller|flash entry|slave commands)' "$run/sim.out"

# The Ventrosil network multiplexer on a loopback address of its own; the toolkit stand-in
# beside QornVCI reports it there. QORN logs on, brings its firmware up to date and runs the
# signal through the transfer threads, twice: the first has the multiplexer load MOTOR's tables
# from the flash CDB, the second finds them there.
vci_address="127.$(( $$ % 200 + 20 )).$(( RANDOM % 250 + 1 )).1"
"$bin/qorn_vcisim" --address "$vci_address" --answer 0bbb --answer 0bbc > "$run/vcisim.out" &
vcisim=$!
for _ in $(seq 100); do grep -q 'listening' "$run/vcisim.out" 2>/dev/null && break; sleep 0.05; done
echo "--- qorn_host, slave string \"Ventrosil\" on the simulated network multiplexer at $vci_address"
QORN_TOOLKIT="address=$vci_address" "$bin/qorn_host" "$run/demo.cdb" "Ventrosil" --describe --signal MOTOR Rpm \
  --signal MOTOR Rpm
kill -TERM "$vcisim"
wait "$vcisim"
vcisim=""

# A simulated BrekC board (a PCI card with one module) behind the kernel-device stand-in, in
# its own process; QORN boots the module with the CDB's firmware and runs the signal on it.
export QORN_DEVICE_DIR="$run/devices"
mkdir -p "$QORN_DEVICE_DIR"
touch "$run/boards-alive"
"$bin/qorn_boardsim" --pci 0 --answer 0bba --until-gone "$run/boards-alive" > "$run/boards.out" &
boards=$!
for _ in $(seq 100); do grep -q '^serving ' "$run/boards.out" 2>/dev/null && break; sleep 0.05; done
echo "--- qorn_host, slave string \"BREKC0\" on the simulated board"
"$bin/qorn_host" "$run/demo.cdb" "BREKC0" --describe --service 300 3 7 --service 301 3 --signal MOTOR Rpm
rm -f "$run/boards-alive"
wait "$boards"
boards=""
echo "--- the board module's slave model received:"
grep '^slave commands' "$run/boards.out"
wait "$viewer" || true
echo "--- trace viewer received:"
cat "$run/trace.txt"
