#!/usr/bin/env bash
# Cross-builds the deliverables for 32-bit Windows into OUT: build-win32.sh OUT [cmake options...]
# QORN.dll, QORNBrekD.dll, QornVCI.dll, QornCorvex.dll, QORNVersion.dll, Mirrox.dll, QornLaunch.exe,
# the command-line host, the public headers (OUT/include/qorn) and the Windows unit tests.
# QORN_WIN_ARCH=x86_64 builds 64-bit instead (the build whose tests run under wine64 everywhere).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: build-win32.sh OUT [cmake options...]}
shift
arch=${QORN_WIN_ARCH:-i686}
mkdir -p "$out"
out=$(cd "$out" && pwd)
build=${QORN_WIN_BUILD:-$root/build-win32-$arch}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-$arch.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORN_TESTS=ON -DQORN_BENCH=OFF "$@" >/dev/null
cmake --build "$build" ${QORN_JOBS:+--parallel "$QORN_JOBS"}
# Everything lands in bin/ (drivers beside QORN, tests beside their stand-ins); OUT gets a copy
# without debug information (the build folder keeps it).
cp -a "$build/bin/." "$out/"
# The public C headers, for a program built against these DLLs.
mkdir -p "$out/include"
cp -a "$root/include/qorn" "$out/include/"
triple=$arch-w64-mingw32
# The launcher is a 64-bit program in both builds.
find "$out" \( -name '*.dll' -o -name '*.exe' \) ! -name QornLaunch.exe -exec "$triple-strip" --strip-debug {} +
x86_64-w64-mingw32-strip --strip-debug "$out/QornLaunch.exe"
