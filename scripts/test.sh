#!/usr/bin/env bash
# Sets up what is missing, then builds and runs every test: a normal build and an
# AddressSanitizer + UndefinedBehaviorSanitizer build, both under CTest; then the threaded
# tests under ThreadSanitizer.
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

echo "== thread sanitizer build (the threaded driver tests)"
"$root/scripts/build.sh" build-tsan -DCMAKE_BUILD_TYPE=Debug -DQORN_TSAN=ON -DQORN_BENCH=OFF
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
(cd "$root/build-tsan" && ctest -j"$jobs" --output-on-failure --timeout 600 -R '^Vci')
