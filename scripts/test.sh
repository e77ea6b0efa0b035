#!/usr/bin/env bash
# Sets up what is missing, then builds and runs every test: a normal build and an
# AddressSanitizer + UndefinedBehaviorSanitizer build, both under CTest; then the threaded
# tests under ThreadSanitizer. The Windows step cross-builds the same sources and runs the
# Windows test program under wine (scripts/test-win32.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
jobs=${QORN_JOBS:-$(nproc)}

echo "== normal build"
"$root/scripts/build.sh" build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORN_TESTS=ON
(cd "$root/build" && ctest -j"$jobs" --output-on-failure --timeout 300)

echo "== sanitizer build (ASan + UBSan)"
"$root/scripts/build.sh" build-asan -DCMAKE_BUILD_TYPE=Debug -DQORN_SANITIZE=ON -DQORN_BENCH=OFF
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
(cd "$root/build-asan" && ctest -j"$jobs" --output-on-failure --timeout 600)

echo "== fuzz (libFuzzer, ASan + UBSan): every parser of outside input"
CC=clang CXX=clang++ cmake -S "$root" -B "$root/build-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQORN_FUZZ=ON -DQORN_BENCH=OFF >/dev/null
cmake --build "$root/build-fuzz" --target qorn_fuzz -- -j"$jobs"
fuzz_dir=$(mktemp -d)
trap 'rm -rf "$fuzz_dir"' EXIT
# Target and seconds of fuzzing: the sum stays under 2 minutes. Each corpus is replayed first;
# a failing input is kept in build-fuzz/artifacts.
fuzz_targets="cdb:15 cdb_road:20 slave_string:10 vci_ini:10 firmware:10 sio_frame:15 vci_reply:15 request_road:20"
for entry in $fuzz_targets; do
  name=${entry%%:*}
  seconds=${entry##*:}
  exe="$root/build-fuzz/fuzz/qorn_${name}_fuzz"
  corpus="$root/tests/fuzz/corpus/$name"
  mkdir -p "$fuzz_dir/$name" "$root/build-fuzz/artifacts"
  "$exe" -runs=0 "$corpus" >"$fuzz_dir/$name.replay.log" 2>&1 ||
    { echo "replay of $name failed"; tail -n 60 "$fuzz_dir/$name.replay.log"; exit 1; }
  TMPDIR="$fuzz_dir" "$exe" -max_total_time="$seconds" -max_len=4096 -artifact_prefix="$root/build-fuzz/artifacts/$name-" \
    "$fuzz_dir/$name" "$corpus" >"$fuzz_dir/$name.log" 2>&1 ||
    { echo "fuzzing $name found a fault"; tail -n 60 "$fuzz_dir/$name.log"; exit 1; }
  echo "$name: $(tail -n 1 "$fuzz_dir/$name.log")"
done

echo "== Windows: cross-built, tested under wine"
"$root/scripts/test-win32.sh"

echo "== thread sanitizer build (the threaded driver tests, the device stand-in and the Palvo mailbox)"
"$root/scripts/build.sh" build-tsan -DCMAKE_BUILD_TYPE=Debug -DQORN_TSAN=ON -DQORN_BENCH=OFF
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
(cd "$root/build-tsan" && ctest -j"$jobs" --output-on-failure --timeout 600 -R '^(Vci|Peers/VciDrip|DeviceTest|ModuleBench|DprCells|Corvex|PalvoBooted)')
