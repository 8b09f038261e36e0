#!/usr/bin/env bash
# examples/pipewire/velmo-mic.conf in a headless PipeWire 0.3.65 (Debian's pipewire-bin,
# wireplumber): the filter-chain loads velmo.lv2, the session manager puts the "De-essed
# microphone" in front of the default microphone, a clip played into that microphone comes
# out de-essed, bit for bit as velmo-render --raw makes it, and a setting changed with pw-cli
# while it runs is taken.
#   tests/plugin/pipewire/check.sh [BUILD_DIR]      (default: build)
# Not in the test command: it needs PipeWire, WirePlumber and a D-Bus session bus of its own,
# and it depends on the machine keeping up in real time: PipeWire 0.3.65 does not wait for a
# client that misses a cycle, even with a freewheeling driver, so that cycle of the clip is
# lost and the recording moves by whole cycles; such a take is taken again (see
# CONTRIBUTING.md). A take lasts about fifteen seconds.
# Exit status: 0 if the recording equals the reference, 1 if not or if a step failed.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
example="$here/../../../examples/pipewire/velmo-mic.conf"
build="$(cd "${1:-build}" && pwd)"
bundle_dir="$build/source/plugin/velmo_artefacts/Release/LV2"
render="$build/tools/render/velmo-render"
[ -d "$bundle_dir/velmo.lv2" ] && [ -x "$render" ] || { echo "build velmo_LV2 and velmo_render in $build first" >&2; exit 1; }
for tool in pipewire wireplumber pw-cat pw-cli pw-dump pw-link dbus-daemon ffmpeg; do
    command -v "$tool" > /dev/null || { echo "needs $tool: apt-get install pipewire-bin wireplumber dbus ffmpeg" >&2; exit 1; }
done

work="$(mktemp -d /tmp/velmo-pipewire.XXXXXX)"
echo "working in $work"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2> /dev/null || true; done
    # Keep what a failure leaves for a look; a pass leaves nothing.
    [ "${status:-1}" -eq 0 ] && rm -rf "$work"
}
trap cleanup EXIT

# Waits for a condition, with a limit that only ends a hang.
wait_for() {
    local what=$1
    shift
    for _ in $(seq 1 600); do
        "$@" && return 0
        sleep 0.1
    done
    echo "gave up after 60 s waiting for $what; logs in $work" >&2
    exit 1
}
linked() { pw-link -l 2> /dev/null | grep -q "$1"; }
bytes_of() { stat -c %s "$1" 2> /dev/null || echo 0; }

mkdir -p "$work/conf/daemon.conf.d" "$work/run" "$work/home"
cp "$here/daemon.conf" "$work/conf/"
cp "$example" "$here/test-mic.conf" "$work/conf/daemon.conf.d/"
export XDG_RUNTIME_DIR="$work/run" HOME="$work/home" LV2_PATH="$bundle_dir"
dbus-daemon --session --fork --print-address=3 --print-pid=4 3> "$work/dbus.address" 4> "$work/dbus.pid"
pids+=("$(cat "$work/dbus.pid")")
export DBUS_SESSION_BUS_ADDRESS="$(cat "$work/dbus.address")"
PIPEWIRE_CONFIG_DIR="$work/conf" pipewire -c daemon.conf > "$work/pipewire.log" 2>&1 &
pids+=($!)
wait_for "the PipeWire daemon" test -S "$work/run/pipewire-0"
wireplumber > "$work/wireplumber.log" 2>&1 &
pids+=($!)
wait_for "the session manager to link the de-esser" linked "velmo_mic.capture:input_MONO"
echo "linked: test_mic -> velmo_mic.capture (velmo) -> velmo_mic"

# The example clip as one channel of 32-bit float at 48 kHz, between a second of silence and
# a tenth: the chain runs before the clip reaches it, so velmo has heard silence (in which
# its detector settles from its reset values), and the player drops the part of its last
# cycle that the file does not fill, here silence.
ffmpeg -nostdin -loglevel error -y -i "$here/../../../examples/sibilant-speech.flac" -ac 1 -ar 48000 \
    -af "adelay=delays=48000S:all=1,apad=pad_len=4800" -c:a pcm_f32le "$work/played.wav"
"$render" --raw -q --set reduction=8 "$work/played.wav" "$work/render.wav"
# ffmpeg copies 32-bit float samples unchanged (sox would round them to its 32-bit integers).
ffmpeg -nostdin -loglevel error -y -i "$work/render.wav" -f f32le -c:a pcm_f32le "$work/render.raw"

# One take: the clip played into the microphone and the "De-essed microphone" recorded, then
# compared with the reference. Exit status: 0 equal, 1 different, 3 a cycle lost.
take() {
    pw-cat --record --target velmo_mic --rate 48000 --channels 1 --format f32 "$work/out.wav" 2> "$work/record.log" &
    local recorder=$!
    pids+=("$recorder")
    wait_for "the recorder to link" linked "pw-cat:input_MONO"
    pw-cat --playback --target test_mic.feed --format f32 "$work/played.wav"
    # The clip's end is a few cycles behind the player: wait until 64 more cycles are recorded.
    after_play=$(($(bytes_of "$work/out.wav") + 64 * 1024 * 4))
    recorded_past_play() { [ "$(bytes_of "$work/out.wav")" -ge "$after_play" ]; }
    wait_for "the recording to go on" recorded_past_play
    kill -INT "$recorder"
    wait "$recorder" || true
    ffmpeg -nostdin -loglevel error -y -i "$work/out.wav" -f f32le -c:a pcm_f32le "$work/out.raw"
    /usr/bin/python3 "$here/compare.py" "$work/out.raw" "$work/render.raw"
}

# A cycle PipeWire lost (a late client) is not velmo's; up to three takes for one without.
status=3
for attempt in 1 2 3; do
    status=0
    take || status=$?
    [ "$status" -eq 3 ] || break
done

# A setting changed while it runs, as the README shows it.
node=$(pw-cli info velmo_mic.capture | awk '/^\tid/ {print $2}')
pw-cli set-param "$node" Props '{ params = [ "velmo:reduction" 12.0 ] }' > /dev/null
reduction_taken() { pw-dump "$node" | grep -A1 '"velmo:reduction"' | grep -q '12'; }
wait_for "velmo:reduction to be 12" reduction_taken
echo "pw-cli: velmo:reduction is now 12"
[ "$status" -eq 0 ] || status=1
exit "$status"
