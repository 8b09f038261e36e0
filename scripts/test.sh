#!/usr/bin/env bash
# Installs what the build needs (Debian 12, as root), then builds and runs every test in two
# configurations: a Release build in build/ (VELMO_BUILD_DIR), with the DSP tests also
# cross-built for arm64 and run under qemu (build-arm64/) and built with clang
# (build-clang/), then, once that passes, an AddressSanitizer + UndefinedBehaviorSanitizer
# build in build-asan/ (VELMO_ASAN_BUILD_DIR) where any sanitizer report, leaks included,
# fails the test that made it.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/install-deps.sh
velmo_install_missing

# Layout first: it takes seconds and names every file that differs from .clang-format.
echo "== Source layout (.clang-format)"
bash scripts/check-format.sh

SECONDS=0
build=${VELMO_BUILD_DIR:-build}
echo "== Release build and tests in $build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j2
(cd "$build" && ctest --output-on-failure -j2)
echo "== Release: passed in ${SECONDS} s"

# The engine and its tests cross-built for arm64 and run under qemu (scripts/test-arm64.sh).
SECONDS=0
echo "== arm64: DSP library and tests, cross-built, under qemu-aarch64"
scripts/test-arm64.sh
echo "== arm64: passed in ${SECONDS} s"

# The engine, velmo-render's file layer and their tests built with clang, the compiler of
# the fuzzing builds (fuzz/README.md): its vector code must load and compute as GCC's does,
# and the file layer's fuzz target must build for a campaign to run.
SECONDS=0
clang_build=${VELMO_CLANG_BUILD_DIR:-build-clang}
echo "== clang: DSP library, renderer file layer and tests in $clang_build"
CC=clang CXX=clang++ cmake -S . -B "$clang_build" -DCMAKE_BUILD_TYPE=Release -DVELMO_WITH_JUCE=OFF -DVELMO_RENDER_FILES=ON \
    -DVELMO_BUILD_BENCHMARKS=OFF
cmake --build "$clang_build" -j2
(cd "$clang_build" && ctest --output-on-failure -j2)
echo "== clang: passed in ${SECONDS} s"

# The sanitizer build (see VELMO_SANITIZE in CMakeLists.txt). A report aborts the program:
# abort_on_error rather than an exit status, which the tests that run velmo-render could take
# for one of its expected failures. Leaks are checked at every exit, with the few third-party
# ones that are not ours to fix suppressed by name in tests/lsan.supp. The options are
# exported for the build as well, since it runs each test binary to list its tests.
SECONDS=0
asan_build=${VELMO_ASAN_BUILD_DIR:-build-asan}
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build and tests in $asan_build"
export ASAN_OPTIONS=abort_on_error=1:print_stacktrace=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1
export UBSAN_OPTIONS=abort_on_error=1:halt_on_error=1:print_stacktrace=1
export LSAN_OPTIONS=suppressions=$(pwd)/tests/lsan.supp:print_suppressions=0
cmake -S . -B "$asan_build" -DVELMO_SANITIZE=address,undefined -DVELMO_BUILD_BENCHMARKS=OFF
cmake --build "$asan_build" -j2
(cd "$asan_build" && ctest --output-on-failure -j2)
echo "== Sanitizers: passed in ${SECONDS} s"
