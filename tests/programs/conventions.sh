#!/usr/bin/env bash
# conventions.sh BIN-DIR WORK-DIR
set -uo pipefail
bin=$1 work=$2
rm -rf "$work"
mkdir -p "$work"
failed=0
pids=()
cleanup() { for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; wait "$p" 2>/dev/null; done; }
trap cleanup EXIT
fail() { echo "FAIL: $*"; failed=1; }

programs=(qorn_host qorn_traceview qorn_cdbwrite qorn_fw_writer brekd_sim qorn_vcisim qorn_boardsim qorn_demo)
for p in "${programs[@]}"; do
  out=$(timeout 10 "$bin/$p" --help 2>&1); rc=$?
  [ $rc -eq 0 ] && [[ $out == usage:* ]] || fail "$p --help: status $rc, '$out'"
done

# Bad command lines: exit status 2 and exactly one line on standard error, nothing on stdout.
bad() {
  local out err rc
  out=$(timeout 10 "$@" 2>"$work/err"); rc=$?
  err=$(cat "$work/err")
  [ $rc -eq 2 ] && [ -z "$out" ] && [ "$(wc -l <"$work/err")" -eq 1 ] || fail "$*: status $rc, out '$out', err '$err'"
}
bad "$bin/qorn_vcisim" --port 99999
bad "$bin/qorn_vcisim" --port 0
bad "$bin/qorn_vcisim" --port 4000x
bad "$bin/qorn_vcisim" --seconds -1
bad "$bin/qorn_vcisim" --verbose
bad "$bin/qorn_traceview" --quiet-tag
bad "$bin/qorn_traceview" --count 1e3
bad "$bin/qorn_traceview" --idle
bad "$bin/qorn_cdbwrite" only-one-file
bad "$bin/qorn_cdbwrite" --force a b
bad "$bin/qorn_fw_writer" out.gpd NAME=file:1x
bad "$bin/qorn_fw_writer" out.gpd noequals
bad "$bin/brekd_sim" --answer 0g
bad "$bin/brekd_sim" --forever
bad "$bin/qorn_host" only-a-cdb
bad "$bin/qorn_host" a.cdb COM1 --capacity 0x10000
bad "$bin/qorn_boardsim" --pci 6
bad "$bin/qorn_boardsim" --answer 0g
bad "$bin/qorn_boardsim" --pci
bad "$bin/qorn_boardsim" --verbose

# A number in range passes the parser (hex and decimal alike): the writer then fails on the file.
timeout 10 "$bin/qorn_fw_writer" "$work/out.gpd" NAME="$work/missing":0x102 2>/dev/null
[ $? -eq 1 ] || fail "qorn_fw_writer with a good version and a missing file"

# The simulators run with no standard input until SIGTERM, say where they listen, end with 0.
port=$((20000 + RANDOM % 20000))
"$bin/qorn_vcisim" --port $port --debug-port 0 >"$work/vci.out" </dev/null &
vci=$!; pids+=($vci)
"$bin/brekd_sim" >"$work/brekd.out" </dev/null &
brekd=$!; pids+=($brekd)
mkdir -p "$work/devices"
QORN_DEVICE_DIR="$work/devices" "$bin/qorn_boardsim" --pci 0 >"$work/boards.out" </dev/null &
boards=$!; pids+=($boards)
sleep 1
grep -q '^serving vorkcpci' "$work/boards.out" || fail "qorn_boardsim: '$(cat "$work/boards.out")'"
grep -q "listening on 127.0.0.1 control port $port" "$work/vci.out" || fail "qorn_vcisim: '$(cat "$work/vci.out")'"
grep -q '^export QORN_COM1=/dev/pts/' "$work/brekd.out" || fail "brekd_sim: '$(cat "$work/brekd.out")'"
for p in $vci $brekd $boards; do
  kill -0 $p 2>/dev/null || fail "simulator $p ended before it was signalled"
  kill -TERM $p
  wait $p; rc=$?
  [ $rc -eq 0 ] || fail "simulator $p: status $rc after SIGTERM"
done
pids=()
grep -q '^slave commands:' "$work/brekd.out" || fail "brekd_sim printed no summary"

# A second trace viewer leaves the socket to the first, which still gets the lines.
export QORN_TRACEWIN="$work/tracewin"
"$bin/qorn_traceview" --idle 1500 >"$work/view1.out" 2>/dev/null &
view=$!; pids+=($view)
for _ in $(seq 50); do [ -S "$QORN_TRACEWIN" ] && break; sleep 0.05; done
err=$(timeout 10 "$bin/qorn_traceview" --count 1 2>&1 >/dev/null); rc=$?
[ $rc -eq 1 ] && [[ $err == *"another viewer holds"* ]] || fail "second viewer: status $rc, '$err'"
[ -S "$QORN_TRACEWIN" ] || fail "the second viewer removed the first one's socket"
# qorn_host --trace refuses too, and its run still traces to the first viewer.
timeout 30 "$bin/qorn_host" --trace "$work/none.cdb" COM1 >/dev/null 2>"$work/host.err"
grep -q 'held by a viewer' "$work/host.err" || fail "qorn_host --trace: '$(cat "$work/host.err")'"
wait $view; pids=()
grep -q 'SIInitialise' "$work/view1.out" || fail "the first viewer lost its lines: '$(cat "$work/view1.out")'"

[ $failed -eq 0 ] && echo ok
exit $failed
