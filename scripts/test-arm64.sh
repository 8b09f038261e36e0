#!/usr/bin/env bash
# Cross-builds the DSP engine and its tests for arm64 (Debian's g++-aarch64-linux-gnu) and
# runs them under qemu-aarch64 (Debian's qemu-user): the engine's portable kernels must give
# every result the x86-64 paths give. GoogleTest is built for arm64 from Debian's sources in
# /usr/src/googletest. Build folder: build-arm64/ (VELMO_ARM64_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${VELMO_ARM64_BUILD_DIR:-build-arm64}
sysroot=/usr/aarch64-linux-gnu
mkdir -p "$build"

toolchain=$build/aarch64.cmake
cat > "$toolchain" <<TOOLCHAIN
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH $sysroot $root/$build/gtest-install)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64;-L;$sysroot)
TOOLCHAIN

if [ ! -f "$build/gtest-install/lib/cmake/GTest/GTestConfig.cmake" ]; then
    cmake -S /usr/src/googletest -B "$build/gtest" -DCMAKE_TOOLCHAIN_FILE="$root/$toolchain" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$root/$build/gtest-install" -DBUILD_GMOCK=OFF > /dev/null
    cmake --build "$build/gtest" -j2 > /dev/null
    cmake --install "$build/gtest" > /dev/null
fi

cmake -S . -B "$build/velmo" -DCMAKE_TOOLCHAIN_FILE="$root/$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DVELMO_WITH_JUCE=OFF -DVELMO_BUILD_BENCHMARKS=OFF -DGTest_DIR="$root/$build/gtest-install/lib/cmake/GTest" > /dev/null
cmake --build "$build/velmo" -j2
readelf -h "$build/velmo/tests/dsp/velmo_dsp_tests" | grep -q AArch64
# The hour of silence takes minutes under emulation; the native suite runs it.
(cd "$build/velmo" && ctest --output-on-failure -j2 -E 'AnHourOfSilence')
