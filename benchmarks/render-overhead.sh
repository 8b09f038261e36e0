#!/usr/bin/env bash
# velmo-render's own overhead (reading, converting, the summary, writing) over the time the
# processor alone takes on the same audio: the CPU time of the whole velmo-render process
# (user + system) against velmo-processor-time's CPU time for the processor's blocks, the
# audio decoded into memory beforehand. Five interleaved runs each; the overhead from the
# medians and from the fastest runs (other work on the machine only ever adds time).
#
#   bash benchmarks/render-overhead.sh [FILE] [velmo-render options]
#
# FILE defaults to the example clip looped to 10 minutes as 24-bit stereo 48 kHz WAV (made
# with sox); the default options are --set hq=1 --bits 32 (float out, as the figures in the
# README were measured; by default the output would keep the input's 24 bits).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VELMO_BUILD_DIR:-build}
cmake --build "$build" -j2 --target velmo_render velmo_processor_time > /dev/null
render=$(find "$build/tools/render" -name velmo-render -type f -perm -u+x | head -n 1)
alone=$(find "$build/tools/render" -name velmo-processor-time -type f -perm -u+x | head -n 1)

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
input=${1:-}
if [ -z "$input" ]; then
    input=$scratch/long.wav
    sox examples/sibilant-speech.flac -b 24 -c 2 -r 48000 "$input" repeat 89
fi
shift || true
options=("$@")
[ ${#options[@]} -gt 0 ] || options=(--set hq=1 --bits 32)
hq=()
for o in "${options[@]}"; do [ "$o" = hq=1 ] || [ "$o" = hq=on ] && hq=(--hq); done

median() { sort -g | sed -n 3p; }
fastest() { sort -g | head -n 1; }
renderCpu=() renderUser=() renderSys=() aloneCpu=()
for run in 1 2 3 4 5; do
    # Each run writes a new file: replacing the last run's would charge the kernel's freeing
    # of its blocks (tens of milliseconds for a long file) to this one.
    rm -f "$scratch/out.wav"
    times=$( { /usr/bin/time -f '%U %S' "$render" "$input" "$scratch/out.wav" "${options[@]}" --quiet > /dev/null; } 2>&1 | tail -n 1)
    renderCpu+=("$(echo "$times" | awk '{ print $1 + $2 }')")
    renderUser+=("$(echo "$times" | awk '{ print $1 }')")
    renderSys+=("$(echo "$times" | awk '{ print $2 }')")
    aloneCpu+=("$("$alone" "$input" "${hq[@]}" | awk '{ print $3 }')")
done
r=$(printf '%s\n' "${renderCpu[@]}" | median)
a=$(printf '%s\n' "${aloneCpu[@]}" | median)
rMin=$(printf '%s\n' "${renderCpu[@]}" | fastest)
aMin=$(printf '%s\n' "${aloneCpu[@]}" | fastest)
echo "CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), $(nproc) cores; load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "input: $(soxi -d "$input") ($(soxi -c "$input") channels, $(soxi -r "$input") Hz); options: ${options[*]}"
echo "velmo-render, whole process: ${renderCpu[*]} s CPU (median $r; of which system: ${renderSys[*]} s)"
echo "processor alone:             ${aloneCpu[*]} s CPU (median $a)"
awk -v r="$r" -v a="$a" -v rm="$rMin" -v am="$aMin" 'BEGIN { printf "velmo-render overhead: %.1f %% above the processor (medians), %.1f %% (fastest runs)\n", (r / a - 1) * 100, (rm / am - 1) * 100 }'
u=$(printf '%s\n' "${renderUser[@]}" | median)
awk -v u="$u" -v a="$a" 'BEGIN { printf "in user space alone (the kernel'"'"'s reading and writing of the files left out): %.1f %% (medians)\n", (u / a - 1) * 100 }'
