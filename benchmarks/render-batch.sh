#!/usr/bin/env bash
# velmo-render on a batch of 40 one-minute stereo files (the example clip looped, as 24-bit
# 48 kHz WAV, made with sox), with -j 1 and -j 2 in turn, twice: wall and CPU time of each.
#
#   bash benchmarks/render-batch.sh [velmo-render options]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VELMO_BUILD_DIR:-build}
cmake --build "$build" -j2 --target velmo_render > /dev/null
render=$(find "$build/tools/render" -name velmo-render -type f -perm -u+x | head -n 1)
options=("$@")
[ ${#options[@]} -gt 0 ] || options=(--set reduction=8)

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/in"
sox examples/sibilant-speech.flac -b 24 -c 2 -r 48000 "$scratch/long.wav" repeat 89
for i in $(seq 0 39); do
    sox -q "$scratch/long.wav" "$scratch/in/take$(printf %02d "$i").wav" trim $((i * 13)) 60
done

echo "CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), $(nproc) cores"
for round in 1 2; do
    for jobs in 1 2; do
        load=$(cut -d' ' -f1 /proc/loadavg)
        /usr/bin/time -f "-j $jobs: %e s wall, %U s user + %S s system CPU (load $load)" \
            "$render" "$scratch/in" --out-dir "$scratch/out$jobs" -j "$jobs" --quiet "${options[@]}" > /dev/null
        rm -rf "$scratch/out$jobs"
    done
done
