#!/usr/bin/env bash
# velmo-render on WAV files whose chunks cost work or memory to get past: 4 million empty JUNK
# chunks before the audio (32 MB of headers; should be read or refused in well under 1 s),
# and a 100 MB chunk before audio whose header declares no length (mended by correcting the
# size fields: max RSS should stay within 2 MB of the same file with a 1 kB chunk). Then how
# soon SIGTERM is answered while the first is read, and while a 20-minute M4A (AAC, made
# with ffmpeg) is decoded once for its length.
#
#   bash benchmarks/render-chunks.sh
#   VELMO_RENDER=/path/to/velmo-render bash benchmarks/render-chunks.sh   # another build
set -euo pipefail
cd "$(dirname "$0")/.."
render=${VELMO_RENDER:-}
if [ -z "$render" ]; then
    build=${VELMO_BUILD_DIR:-build}
    cmake --build "$build" -j2 --target velmo_render > /dev/null
    render=$(find "$build/tools/render" -name velmo-render -type f -perm -u+x | head -n 1)
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# A 16-bit mono 48 kHz WAV: fmt, what perl prints for the chunks before the audio, then one
# second of audio under a data size of $2 (0: the length a crashed recorder leaves).
wav() {
    local before=$1 dataSize=$2
    perl -e '
        my ($before, $dataSize) = @ARGV;
        my $audio = pack("v*", map { int(3000 * sin($_ / 7)) } 0 .. 47999);
        my $chunks = eval $before;
        my $body = "WAVE" . "fmt " . pack("V", 16) . pack("vvVVvv", 1, 1, 48000, 96000, 2, 16)
            . $chunks . "data" . pack("V", $dataSize eq "full" ? length $audio : $dataSize) . $audio;
        print "RIFF" . pack("V", $dataSize eq "full" ? length $body : 0) . $body;' "$before" "$dataSize"
}
wav '"JUNK\0\0\0\0" x 4000000' full > "$scratch/junk.wav"
wav '"free" . pack("V", 100000000) . ("\0" x 100000000)' 0 > "$scratch/large.wav"
wav '"free" . pack("V", 1000) . ("\0" x 1000)' 0 > "$scratch/small.wav"

echo "CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), $(nproc) cores"
echo "velmo-render: $render"
for name in junk large small; do
    /usr/bin/time -f "$name.wav: %e s, max RSS %M kB, exit %x" "$render" "$scratch/$name.wav" "$scratch/out.wav" \
        --quiet > /dev/null 2> "$scratch/err" || true
    tail -n 1 "$scratch/err"
done

# SIGTERM 0.1 s into reading: the time from the signal to the exit, and the exit status.
ffmpeg -v error -f lavfi -i "sine=f=3000:d=1200" -ac 2 -c:a aac -b:a 96k "$scratch/long.m4a"
for name in junk.wav long.m4a; do
    rm -f "$scratch/out.wav"
    "$render" "$scratch/$name" "$scratch/out.wav" --quiet > /dev/null 2>&1 &
    pid=$!
    sleep 0.1
    sent=$EPOCHREALTIME
    kill -TERM "$pid" 2> /dev/null || true
    status=0
    wait "$pid" || status=$?
    echo "$name: SIGTERM answered in $(echo "($EPOCHREALTIME - $sent) * 1000" | bc | cut -d. -f1) ms, exit $status"
done
