#!/usr/bin/env bash
# Whole-process CPU time of velmo-render with HQ on against the Calf Deesser LV2 (Debian's
# calf-plugins, an IIR side-chain de-esser) run with its defaults through lv2file, on the same
# long stereo 48 kHz speech file: interleaved runs, median of three, user + system time.
#
#   benchmarks/compare-calf.sh [path/to/velmo-render ...]
#
# More than one renderer (e.g. a build of an earlier commit) are timed in the same rounds.
# VELMO_SPEECH_MINUTES sets the length of the speech (default 10).
# The speech is made at run time with espeak-ng and sox (24-bit WAV) and is not kept.
# Needs: espeak-ng, sox, lv2file, calf-plugins, GNU time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
renders=("$@")
[ ${#renders[@]} -gt 0 ] || renders=("$root/build/tools/render/velmo-render")
minutes=${VELMO_SPEECH_MINUTES:-10}
calf=http://calf.sourceforge.net/plugins/Deesser
runs=3

for tool in espeak-ng sox lv2file /usr/bin/time; do
    command -v "$tool" > /dev/null || { echo "missing: $tool" >&2; exit 1; }
done
for render in "${renders[@]}"; do
    [ -x "$render" ] || { echo "no velmo-render at $render (build target velmo_render)" >&2; exit 1; }
done
lv2ls | grep -qx "$calf" || { echo "the Calf Deesser LV2 is not installed (calf-plugins)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# About a minute of sibilant-rich speech, made stereo (the right channel a little later and
# quieter), then repeated to the length asked for.
text="She sells sea shells by the sea shore, and the shells she sells are surely seashells.
Six sick slick slim sycamore saplings. Strange strategic statistics show success is
sustained by sustained, systematic, scientific services. The sixth sheikh's sixth sheep's sick."
espeak-ng -s 150 -w "$work/voice.wav" "$text $text $text $text"
sox "$work/voice.wav" -r 48000 -c 1 "$work/voice48.wav"
sox "$work/voice48.wav" -p delay 0.0007 gain -2 | sox -M "$work/voice48.wav" - "$work/pair.wav"
seconds=$(soxi -D "$work/pair.wav")
repeats=$(awk -v m="$minutes" -v s="$seconds" 'BEGIN { r = int(m * 60 / s + 0.999); print (r < 1 ? 0 : r - 1) }')
sox "$work/pair.wav" -b 24 "$work/speech.wav" repeat "$repeats"
length=$(soxi -D "$work/speech.wav")

cpu() { # prints the user + system seconds of a command
    /usr/bin/time -f "%U %S" -o "$work/time" "$@" > /dev/null 2>&1
    awk '{ printf "%.3f\n", $1 + $2 }' "$work/time"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

: > "$work/calf"
for r in "${!renders[@]}"; do : > "$work/velmo$r"; done
for i in $(seq "$runs"); do
    for r in "${!renders[@]}"; do
        cpu "${renders[$r]}" --quiet --set hq=1 "$work/speech.wav" "$work/velmo-out.wav" >> "$work/velmo$r"
    done
    cpu lv2file -b 512 -i "$work/speech.wav" -o "$work/calf-out.wav" "$calf" >> "$work/calf"
done
c=$(median < "$work/calf")
echo "CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'); load: $(cut -d' ' -f1-3 /proc/loadavg)"
printf "audio: %.1f s of stereo 48 kHz speech, 24-bit WAV in\n" "$length"
echo "lv2file -b 512 Calf Deesser: $(tr '\n' ' ' < "$work/calf")s -> median $c s ($(awk -v l="$length" -v t="$c" 'BEGIN { printf "%.0f", l / t }')x real time)"
for r in "${!renders[@]}"; do
    v=$(median < "$work/velmo$r")
    echo "${renders[$r]} --set hq=1: $(tr '\n' ' ' < "$work/velmo$r")s -> median $v s ($(awk -v l="$length" -v t="$v" 'BEGIN { printf "%.0f", l / t }')x real time), $(awk -v v="$v" -v c="$c" 'BEGIN { printf "%.2f", v / c }')x Calf"
done
