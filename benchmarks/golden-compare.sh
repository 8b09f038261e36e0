#!/usr/bin/env bash
# Compares the engine's output with an earlier commit's: builds that commit's engine alone
# (no JUCE) in a temporary folder, renders GoldenRender.cpp's scenes with it, then renders
# them with this tree's engine and compares every sample and every block's gain reduction.
#
#   benchmarks/golden-compare.sh REF [--exact]
#
# Without --exact it passes within 1e-6 on the output (full-scale input) and 1e-4 dB on the
# gain reduction; with --exact only on identical bit patterns.
set -euo pipefail
ref=${1:?usage: $0 GIT-REF [--exact]}
mode=${2:-}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

git -C "$root" archive "$ref" | tar -x -C "$work"
cmake -S "$work" -B "$work/build" -DVELMO_WITH_JUCE=OFF -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$work/build" -j2 --target velmo_dsp > /dev/null
# The scenes come from this tree's program, built against the old engine's header and library.
g++ -std=gnu++20 -O2 -ffp-contract=off -I"$work/source/dsp" "$root/benchmarks/GoldenRender.cpp" "$work/build/source/dsp/libvelmo_dsp.a" -o "$work/golden-old"
"$work/golden-old" write "$work/golden.bin"

build=${VELMO_BUILD_DIR:-$root/build-dsp}
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -DVELMO_WITH_JUCE=OFF -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$build" -j2 --target velmo_golden > /dev/null
"$build/benchmarks/velmo_golden" compare "$work/golden.bin" $mode
