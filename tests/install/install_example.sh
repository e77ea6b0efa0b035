#!/usr/bin/env bash
# install_example.sh BUILD-DIR SOURCE-DIR WORK-DIR
set -euo pipefail
build=$1 src=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
prefix="$work/prefix"
sim=""
cleanup() { if [ -n "$sim" ]; then kill -TERM "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; fi; }
trap cleanup EXIT
unset LD_LIBRARY_PATH

cmake --install "$build" --prefix "$prefix" >/dev/null
for f in lib/qorn/QORN.so lib/qorn/QORNBrekD.so lib/qorn/QORNVersion.so include/qorn/qorn.h \
         lib/cmake/QORN/QORNConfig.cmake lib/pkgconfig/qorn.pc bin/qorn_host bin/qorn_traceview \
         bin/qorn_cdbwrite bin/qorn_fw_writer bin/qorn_demo share/qorn/examples/qorn_signal.c \
         share/qorn/examples/CMakeLists.txt share/qorn/examples/slaves.json; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
# The simulators and the stand-ins of the outside libraries, beside the drivers that load them:
# in the whole install and alone as the component "simulators".
simulators="bin/brekd_sim bin/qorn_vcisim bin/qorn_boardsim lib/qorn/ToolkitAPIDll.so lib/qorn/ioSecPic.so
            lib/qorn/ioPmPic.so share/qorn/examples/qornvci.ini"
cmake --install "$build" --prefix "$work/sims" --component simulators >/dev/null
for f in $simulators; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
  [ -e "$work/sims/$f" ] || { echo "not in the simulators component: $f"; exit 1; }
done
[ ! -e "$work/sims/lib/qorn/QORN.so" ] || { echo "the simulators component carries QORN.so"; exit 1; }

echo "== CMake package"
cmake -S "$src/examples" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
echo "== pkg-config"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -pedantic -Werror "$src/examples/qorn_signal.c" $(pkg-config --cflags --libs qorn) \
  -o "$work/qorn_signal_pc"
echo "== through a symbolic link to QORN.so"
mkdir -p "$work/link"
ln -s "$prefix/lib/qorn/QORN.so" "$work/link/QORN.so"
cc -std=c99 -I"$prefix/include" "$src/examples/qorn_signal.c" -L"$work/link" -l:QORN.so \
  -Wl,-rpath,"$work/link" -o "$work/qorn_signal_link"

# The BrekD boot takes its firmware from the CDB, which carries it.
"$prefix/bin/qorn_cdbwrite" "$src/tools/cdb_writer/slaves.json" "$work/demo.cdb"
# The installed programs find QORN in ../lib/qorn.
"$prefix/bin/qorn_host" "$work/demo.cdb" COM1 --describe | grep -q '^slave: Slaveless on COM1' ||
  { echo "installed qorn_host cannot run QORN"; exit 1; }
"$prefix/bin/qorn_demo" "$work/demo.cdb" COM1 >/dev/null || { echo "installed qorn_demo cannot run QORN"; exit 1; }
"$prefix/bin/brekd_sim" --answer 0bb8 --answer 0bb9 --answer 0bba --answer 0bbb > "$work/sim.out" &
sim=$!
for _ in $(seq 100); do grep -q '^export ' "$work/sim.out" 2>/dev/null && break; sleep 0.05; done
eval "$(grep '^export ' "$work/sim.out")"

expect=("answer (2 bytes): 0b b8" "answer (2 bytes): 0b b9" "answer (2 bytes): 0b ba")
n=0
for prog in "$work/cmake/qorn_signal" "$work/qorn_signal_pc" "$work/qorn_signal_link"; do
  # The serial driver announces the port it opens on standard output; the answer is the last line.
  out=$("$prog" "$work/demo.cdb" "BREKD 1 NOCACHE" MOTOR Rpm) || { echo "$prog: $out"; exit 1; }
  out=${out##*$'\n'}
  [ "$out" = "${expect[$n]}" ] || { echo "$prog: '$out', expected '${expect[$n]}'"; exit 1; }
  echo "$prog: $out"
  n=$((n + 1))
done
# With the flash cache on: the boot keeps the flash CDB in step, and the signal has the slave load
# the ECU's tables from it before the cached start.
out=$("$work/qorn_signal_pc" "$work/demo.cdb" "BREKD 1" MOTOR Rpm) || { echo "flash cache: $out"; exit 1; }
out=${out##*$'\n'}
[ "$out" = "answer (2 bytes): 0b bb" ] || { echo "flash cache: '$out', expected 'answer (2 bytes): 0b bb'"; exit 1; }
echo "flash cache: $out"
# The error road: an ECU the CDB does not hold prints the library's text.
out=$("$work/qorn_signal_pc" "$work/demo.cdb" "COM1" NOSUCH Rpm) && { echo "unknown ECU answered: $out"; exit 1; }
[ "$out" = "error -5000: ECU not in CDB" ] || { echo "unknown ECU: '$out'"; exit 1; }

# The simulator stops cleanly on SIGTERM and reports what it received.
kill -TERM "$sim"
wait "$sim" || { echo "brekd_sim did not end cleanly"; exit 1; }
sim=""
grep -q '^slave commands:' "$work/sim.out" || { echo "brekd_sim printed no summary"; exit 1; }
grep -q ', 1 DSO load(s)$' "$work/sim.out" || { echo "the flash-cache signal loaded no DSO"; cat "$work/sim.out"; exit 1; }
echo "ok"
