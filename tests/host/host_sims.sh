#!/usr/bin/env bash
# host_sims.sh BIN-DIR WORK-DIR
# qorn_host against the simulators. A failed start names its cause: the library's code and
# text stay as they are, its trace line and qorn_host's line on standard error name the port
# device and the system's reason, the firmware image, the library and its folder, the CDB
# section the boot needed. Services whose words point to the caller's memory get buffers.
set -uo pipefail
bin=$1 work=$2
rm -rf "$work"
mkdir -p "$work/devices" "$work/lonely" "$work/noversion"
failed=0
pids=()
cleanup() { for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; wait "$p" 2>/dev/null; done; }
trap cleanup EXIT
fail() { echo "FAIL: $*"; failed=1; }
export QORN_TRACEWIN="$work/tracewin"
unset QORN_TOOLKIT QORN_DEVICE_DIR

echo '{"ecus": [{"name": "MOTOR", "signals": ["Rpm"]}]}' >"$work/bare.json"
"$bin/qorn_cdbwrite" "$work/bare.json" "$work/bare.cdb" || exit 1
# The BrekD images without a flash list: the flash cache has nothing to load.
echo '{"ecus": [{"name": "MOTOR", "signals": ["Rpm"]}], "brekd_boot_images": true}' >"$work/noflash.json"
"$bin/qorn_cdbwrite" "$work/noflash.json" "$work/noflash.cdb" || exit 1
# The libraries without the toolkit stand-in beside them.
for f in QORN QORNBrekD QornVCI QornCorvex QORNVersion Mirrox; do cp "$bin/$f.so" "$work/lonely/"; done
cp "$bin/qorn_host" "$work/lonely/"
# And without the version checker.
for f in QORN QORNBrekD QornVCI QornCorvex Mirrox; do cp "$bin/$f.so" "$work/noversion/"; done
cp "$bin/qorn_host" "$work/noversion/"

"$bin/brekd_sim" >"$work/brekd.out" </dev/null &
pids+=($!)
QORN_DEVICE_DIR="$work/devices" "$bin/qorn_boardsim" --pci 0 >"$work/boards.out" </dev/null &
pids+=($!)
for _ in $(seq 100); do
  grep -q '^export ' "$work/brekd.out" && grep -q '^serving' "$work/boards.out" && break
  sleep 0.05
done
sim_com=$(sed -n 's/^export QORN_COM1=\([^ ]*\) .*/\1/p' "$work/brekd.out")
sim_lines=$(sed -n 's/.* QORN_COM1_LINES=\(.*\)$/\1/p' "$work/brekd.out")

# environment | host | CDB | slave string | error line | qorn_host's line | trace line
cases=(
  "QORN_COM1=$work/no-such-tty|$bin|$work/bare.cdb|BREKD 1 NOCACHE|error -10200: 09500: COM port not available for use|COM1 cannot be opened: $work/no-such-tty: No such file or directory \(QORN_COM1 names its device\)|Cannot open COM1: $work/no-such-tty: No such file or directory"
  "QORN_COM1=$sim_com QORN_COM1_LINES=$sim_lines|$bin|$work/noflash.cdb|BREKD 1|error -73: CDB file cannot be read or has not been loaded|the CDB file $work/noflash.cdb has no flash list .*NOCACHE boots without the flash cache|Flash CDB: $work/noflash.cdb has no flash list with an entry of type 1"
  "QORN_COM1=$sim_com QORN_COM1_LINES=$sim_lines|$bin|$work/bare.cdb|BREKD 1 NOCACHE|error -10005: 09304: boot code not found in GPD/code file|the CDB file $work/bare.cdb holds no firmware image \"BREKD_OP\", which the boot of \"BREKD 1 NOCACHE\" reads|Firmware BREKD_OP not in $work/bare.cdb"
  "QORN_DEVICE_DIR=$work/devices|$bin|$work/bare.cdb|BREKC0|error -10005: 09304: boot code not found in GPD/code file|holds no firmware image \"CS_AC_BOOT_RAM_CODE\", which the boot of \"BREKC0\" reads|Firmware CS_AC_BOOT_RAM_CODE not in $work/bare.cdb"
  "QORN_DEVICE_DIR=$work/no-devices|$bin|$work/bare.cdb|BREKC0|error -10020: 09400: operating system driver error (driver not installed?)|finds no board device in QORN_DEVICE_DIR \($work/no-devices\), where qorn_boardsim serves|"
  "QORN_TOOLKIT=address=127.0.0.1|$work/lonely|$work/bare.cdb|Ventrosil|error -10752: 09902: Cannot load ToolkitApiDll.dll|ToolkitAPIDll.so is missing: .* beside QornVCI.so in $work/lonely \(the simulators component|Cannot load ToolkitAPIDll.dll: no ToolkitAPIDll.so in $work/lonely"
  "QORN_PROMPT=ok|$work/noversion|$work/bare.cdb|COM1|error -192: DLL version error or DLL not found|a library beside QORN.so in $work/noversion is missing|no QORNVersion.so in $work/noversion"
  "QORN_TOOLKIT=address=127.0.0.1|$bin|$work/bare.cdb|Ventrosil|error -10090: 09970: error reading firmware file|holds no firmware image \"VCI_DIAGSERVER_CODE\", which the boot of \"Ventrosil\" reads|Firmware VCI_DIAGSERVER_CODE not in $work/bare.cdb"
)
for c in "${cases[@]}"; do
  IFS='|' read -r envs host cdb slave error hint trace <<<"$c"
  # shellcheck disable=SC2086
  out=$(env $envs timeout 60 "$host/qorn_host" --trace "$cdb" "$slave" 2>"$work/err"); rc=$?
  err=$(cat "$work/err")
  [ $rc -eq 1 ] || fail "$slave: status $rc"
  grep -Fxq "$error" <<<"$out" || fail "$slave: error line '$out', expected '$error'"
  grep -Eq "^qorn_host: .*$hint" <<<"$err" || fail "$slave ($envs): no hint '$hint' in '$err'"
  [ -z "$trace" ] || grep -Fq "$trace" <<<"$err" || fail "$slave ($envs): no trace line '$trace' in '$err'"
done
# The hint follows the slave kind: no port hint for a board or a network slave.
grep -q 'QORN_COM' "$work/err" && fail "a network slave's hint names a COM port: '$(cat "$work/err")'"

# The driver writes through these words (a number there made it store through that address):
# the host passes buffers and prints what came back; a number after them is no argument.
"$bin/qorn_cdbwrite" "$(dirname "$0")/../../tools/cdb_writer/slaves.json" "$work/slaves.cdb" || exit 1
out=$(env QORN_COM1="$sim_com" QORN_COM1_LINES="$sim_lines" timeout 60 "$bin/qorn_host" "$work/slaves.cdb" \
  "BREKD 1 NOCACHE" --service 4 --service 8 --service 27 --service 28 --service 310 --service 307 3 \
  --service 26 000102030405060708090a0b0c0d 2>&1); rc=$?
[ $rc -eq 0 ] || fail "pointer services: status $rc, '$out'"
for want in "service 4: 0 0 (0x0)" "service 8: 0 00 00 00 00" "service 27: 0$(printf ' %s' 00 00 00 00 00 00 00 00 00 00 00 00 00 00)" \
            "service 28: 0 12 34 56 00" "service 310: 0 00 00 00 00" "service 307: 0 00 00 00" "service 26: 0"; do
  grep -Fxq "$want" <<<"$out" || fail "pointer services: no '$want' in '$out'"
done
for words in "4 -1" "28 0x10" "25" "307 0" "26 0001"; do
  # shellcheck disable=SC2086
  timeout 10 "$bin/qorn_host" "$work/slaves.cdb" COM1 --service $words >/dev/null 2>&1; rc=$?
  [ $rc -eq 2 ] || fail "--service $words: status $rc, expected a bad command line"
done

[ $failed -eq 0 ] && echo ok
exit $failed
