#!/usr/bin/env bash
# Sets up what is missing, builds, and runs the demo with the trace viewer beside it: QORN and
# its BrekD driver talk over a pseudo-terminal to the BrekD simulator, which runs the slave model;
# then QORN boots a simulated BrekC board module behind the kernel-device stand-in.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
# Only what the demo runs: the libraries, the writers, the simulators, the host and the viewer.
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" ${QORN_JOBS:+--parallel "$QORN_JOBS"} --target QORN QORNBrekD QornVCI QornCorvex \
  QORNVersion Mirrox qorn_cdbwrite qorn_fw_writer qorn_demo brekd_sim qorn_vcisim qorn_toolkit_standin qorn_boardsim qorn_host qorn_traceview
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

# The tables CDB carries the board firmware in its own container; the BrekD CDB carries the
# firmware of the BrekD boot after the same image.
"$bin/qorn_cdbwrite" "$root/tools/demo/demo.json" "$run/demo-tables.cdb"
# The Ventrosil multiplexer's firmware rides in the same container.
head -c 100 /dev/zero | tr '\0' '\1' > "$run/diagserver.bin"
head -c 3000 /dev/zero | tr '\0' '\2' > "$run/monitor.bin"
head -c 5000 /dev/zero | tr '\0' '\3' > "$run/operating.bin"
head -c 7000 /dev/zero | tr '\0' '\7' > "$run/tl.bin"
"$bin/qorn_fw_writer" --prefix "$run/demo-tables.cdb" --boot-images "$run/demo.cdb" \
  VCI_DIAGSERVER_CODE="$run/diagserver.bin:1" VCI_CE_MONITOR_CODE="$run/monitor.bin:2" \
  VCI_CS_OPERATING_CODE="$run/operating.bin:3" VCI_QORN_CODE_H86="$run/tl.bin:7"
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
# signal through the transfer threads.
vci_address="127.$(( $$ % 200 + 20 )).$(( RANDOM % 250 + 1 )).1"
"$bin/qorn_vcisim" --address "$vci_address" --answer 0bbb > "$run/vcisim.out" &
vcisim=$!
for _ in $(seq 100); do grep -q 'listening' "$run/vcisim.out" 2>/dev/null && break; sleep 0.05; done
echo "--- qorn_host, slave string \"Ventrosil\" on the simulated network multiplexer at $vci_address"
QORN_TOOLKIT="address=$vci_address" "$bin/qorn_host" "$run/demo.cdb" "Ventrosil" --describe --signal MOTOR Rpm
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
"$bin/qorn_host" "$run/demo-tables.cdb" "BREKC0" --describe --service 300 3 7 --service 301 3 --signal MOTOR Rpm
rm -f "$run/boards-alive"
wait "$boards"
boards=""
echo "--- the board module's slave model received:"
grep '^slave commands' "$run/boards.out"
wait "$viewer" || true
echo "--- trace viewer received:"
cat "$run/trace.txt"
