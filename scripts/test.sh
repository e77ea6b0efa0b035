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

echo "== fuzz (libFuzzer, ASan + UBSan): CDB images"
CC=clang CXX=clang++ cmake -S "$root" -B "$root/build-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQORN_FUZZ=ON -DQORN_BENCH=OFF >/dev/null
cmake --build "$root/build-fuzz" --target qorn_cdb_fuzz
fuzz_dir=$(mktemp -d)
mkdir -p "$fuzz_dir/corpus"
trap 'rm -rf "$fuzz_dir"' EXIT
"$root/build-fuzz/fuzz/qorn_cdb_fuzz" -runs=0 "$root/tests/fuzz/corpus" >"$fuzz_dir/replay.log" 2>&1 ||
  { cat "$fuzz_dir/replay.log"; exit 1; }
"$root/build-fuzz/fuzz/qorn_cdb_fuzz" -max_total_time=15 -max_len=4096 -artifact_prefix="$fuzz_dir/" \
  "$fuzz_dir/corpus" "$root/tests/fuzz/corpus" >"$fuzz_dir/fuzz.log" 2>&1 || { tail -n 60 "$fuzz_dir/fuzz.log"; exit 1; }
tail -n 1 "$fuzz_dir/fuzz.log"

echo "== Windows: cross-built, tested under wine"
"$root/scripts/test-win32.sh"

echo "== thread sanitizer build (the threaded driver tests, the device stand-in and the Palvo mailbox)"
"$root/scripts/build.sh" build-tsan -DCMAKE_BUILD_TYPE=Debug -DQORN_TSAN=ON -DQORN_BENCH=OFF
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
(cd "$root/build-tsan" && ctest -j"$jobs" --output-on-failure --timeout 600 -R '^(Vci|DeviceTest|ModuleBench|Corvex|PalvoBooted)')
