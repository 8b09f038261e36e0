#!/usr/bin/env bash
# velmo-render's peak memory (max RSS from /usr/bin/time -v) against the file's length and the
# block size: 1 and 60 minutes of 16-bit stereo 48 kHz speech (the example clip looped, made
# with ffmpeg) at the default block, and 10 minutes at --block 4. It should stay flat: nothing
# is kept per block unless --report or --plot asks for it (the last run, for comparison).
#
#   bash benchmarks/render-memory.sh [velmo-render options]
#   VELMO_RENDER=/path/to/velmo-render bash benchmarks/render-memory.sh   # another build
set -euo pipefail
cd "$(dirname "$0")/.."
render=${VELMO_RENDER:-}
if [ -z "$render" ]; then
    build=${VELMO_BUILD_DIR:-build}
    cmake --build "$build" -j2 --target velmo_render > /dev/null
    render=$(find "$build/tools/render" -name velmo-render -type f -perm -u+x | head -n 1)
fi
options=("$@")
[ ${#options[@]} -gt 0 ] || options=(--set reduction=8)

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for minutes in 1 10 60; do
    ffmpeg -v error -stream_loop -1 -i examples/sibilant-speech.flac -t $((minutes * 60)) \
        -ac 2 -ar 48000 -c:a pcm_s16le "$scratch/$minutes.wav"
done

echo "CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), $(nproc) cores"
echo "velmo-render: $render"
measure() {
    local label=$1
    shift
    /usr/bin/time -v "$render" "$@" --quiet "${options[@]}" > /dev/null 2> "$scratch/time.txt" || { cat "$scratch/time.txt"; exit 1; }
    printf '%-30s max RSS %7d kB, %s wall\n' "$label" \
        "$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$scratch/time.txt")" \
        "$(awk -F': ' '/Elapsed \(wall clock\)/ { print $2 }' "$scratch/time.txt")"
    rm -f "$scratch/out.wav" "$scratch/gr.csv"
}
measure "1 min" "$scratch/1.wav" "$scratch/out.wav"
measure "60 min" "$scratch/60.wav" "$scratch/out.wav"
measure "10 min, --block 4" "$scratch/10.wav" "$scratch/out.wav" --block 4
measure "10 min, --block 4, --report" "$scratch/10.wav" "$scratch/out.wav" --block 4 --report "$scratch/gr.csv"
