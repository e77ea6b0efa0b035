#!/usr/bin/env bash
# Cross-builds for Windows and runs the Windows test program under wine: the 64-bit build
# under wine64 on every machine; the 32-bit build under wine32 where the machine has it and
# runs 32-bit programs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
wine_dir=/usr/lib/wine
status=0

# COM ports for the tests: a Linux pseudo-terminal linked as each wine COM device, with a
# peer behind it (tests/win32/com_peer.c) that echoes, never answers or never reads.
com_peers=()
start_com_peers() {
  local build=$1 peer=$1/com_peer mode com
  cc -O2 -Wall -Wextra -Werror -o "$peer" "$root/tests/win32/com_peer.c"
  for entry in echo:7 silent:8 stuck:9; do
    mode=${entry%%:*} com=${entry##*:}
    rm -f "$WINEPREFIX/dosdevices/com$com"
    "$peer" "$mode" "$WINEPREFIX/dosdevices/com$com" &
    com_peers+=($!)
    for _ in $(seq 50); do [ -L "$WINEPREFIX/dosdevices/com$com" ] && break; sleep 0.1; done
    [ -L "$WINEPREFIX/dosdevices/com$com" ] || { echo "com_peer $mode did not start"; exit 1; }
  done
  export QORN_WIN_ECHO_COM=7 QORN_WIN_SILENT_COM=8 QORN_WIN_STUCK_COM=9
}
stop_com_peers() {
  local pid
  for pid in ${com_peers[@]+"${com_peers[@]}"}; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  com_peers=()
}
trap stop_com_peers EXIT

# run <arch> <loader> <wine arch>
run() {
  local arch=$1 loader=$2 winearch=$3
  local build=$root/build-win32-$arch
  echo "== Windows $arch build"
  QORN_WIN_ARCH=$arch QORN_WIN_BUILD=$build "$root/scripts/build-win32.sh" "$build/out"
  for h in "$root"/include/qorn/*.h; do
    [ -f "$build/out/include/qorn/$(basename "$h")" ] || { echo "the Windows output lacks include/qorn/$(basename "$h")"; status=1; }
  done
  # A private wine folder under the build folder, made once: every wine start costs seconds.
  export WINEPREFIX=$build/wineprefix WINEDEBUG=-all WINEARCH=$winearch
  if [ ! -f "$WINEPREFIX/.qorn-ready" ]; then
    rm -rf "$WINEPREFIX"
    "$loader" wineboot -i >/dev/null 2>&1
    # No display here: windows (the trace viewer's) live on the null graphics driver.
    "$loader" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
    "$wine_dir/wineserver" -w
    touch "$WINEPREFIX/.qorn-ready"
  fi
  echo "== Windows $arch tests under $(basename "$loader")"
  start_com_peers "$build"
  # A zone with daylight saving, for the file times of the other season.
  TZ=CET-1CEST,M3.5.0,M10.5.0/3 "$loader" "$build/bin/tests/qorn_win_test.exe" --gtest_brief=1 || status=1
  # The unit tests keep process-wide state: one process per source file (the wine server stays
  # up between them). CTest runs every test alone, so a test that fails among the others of its
  # file runs once more alone and counts by that run.
  local unit=$build/bin/tests/qorn_win_unit_test.exe files=0 failed=0 filter name
  while read -r filter; do
    [ -n "$filter" ] || continue
    files=$((files + 1))
    "$loader" "$unit" --gtest_brief=1 --gtest_filter="$filter" >"$build/unit.log" 2>&1 && continue
    for name in $(tr -d '\r' <"$build/unit.log" | sed -n 's/^\[  FAILED  \] \([^ ]*\) (.*/\1/p'); do
      if "$loader" "$unit" --gtest_brief=1 --gtest_filter="$name" >"$build/unit-one.log" 2>&1; then
        echo "unit test $name fails only after the others of its file"
      else
        cat "$build/unit-one.log"
        failed=$((failed + 1))
      fi
    done
  done <"$build/bin/tests/qorn_win_unit_test.filters"
  echo "unit tests: $files files, $failed failed"
  [ "$failed" -eq 0 ] || status=1
  "$wine_dir/wineserver" -k || true
  # Only once the wine server has gone: it holds the ports' devices, and their peers hanging
  # up under it make it dump its objects into the output.
  stop_com_peers
}

if [ ! -x "$wine_dir/wine64" ]; then
  echo "== Windows tests: wine64 is not installed (scripts/setup.sh installs it)"; exit 1
fi
run x86_64 "$wine_dir/wine64" win64
if [ ! -x "$wine_dir/wine" ]; then
  echo "== Windows i686 tests skipped: wine32 is not installed (QORN_WINE32=1 scripts/setup.sh)"
  QORN_WIN_ARCH=i686 "$root/scripts/build-win32.sh" "$root/build-win32-i686/out"
elif ! "$wine_dir/wine" --version >/dev/null 2>&1; then
  echo "== Windows i686 tests skipped: this machine does not run 32-bit programs"
  QORN_WIN_ARCH=i686 "$root/scripts/build-win32.sh" "$root/build-win32-i686/out"
else
  run i686 "$wine_dir/wine" win32
fi
exit $status
