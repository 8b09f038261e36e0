#!/usr/bin/env bash
# A manual check of examples/pipewire/velmo-mic.conf in a headless PipeWire 0.3.65 (Debian's
# pipewire-bin, wireplumber): the filter-chain loads velmo.lv2, the session manager puts the
# "De-essed microphone" in front of the default microphone, a clip played into that
# microphone comes out de-essed, and a setting changed with pw-cli while it runs is taken.
# The recording is compared with velmo-render --raw at the offset the chain adds.
#   tests/plugin/pipewire/check.sh [BUILD_DIR]      (default: build)
# Not in the test command: it needs PipeWire, WirePlumber and a D-Bus session bus of its
# own, and plays in real time (about fifteen seconds).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
example="$here/../../../examples/pipewire/velmo-mic.conf"
build="$(cd "${1:-build}" && pwd)"
bundle_dir="$build/source/plugin/velmo_artefacts/Release/LV2"
render="$build/tools/render/velmo-render"
[ -d "$bundle_dir/velmo.lv2" ] && [ -x "$render" ] || { echo "build velmo_LV2 and velmo_render in $build first" >&2; exit 1; }
for tool in pipewire wireplumber pw-cat pw-cli pw-dump dbus-daemon ffmpeg sox; do
    command -v "$tool" > /dev/null || { echo "needs $tool: apt-get install pipewire-bin wireplumber dbus ffmpeg sox" >&2; exit 1; }
done

work="$(mktemp -d /tmp/velmo-pipewire.XXXXXX)"
echo "working in $work"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
}
trap cleanup EXIT

mkdir -p "$work/conf/daemon.conf.d" "$work/run" "$work/home"
cp "$here/daemon.conf" "$work/conf/"
cp "$example" "$here/test-mic.conf" "$work/conf/daemon.conf.d/"
export XDG_RUNTIME_DIR="$work/run" HOME="$work/home" LV2_PATH="$bundle_dir"
dbus-daemon --session --fork --print-address=3 --print-pid=4 3> "$work/dbus.address" 4> "$work/dbus.pid"
pids+=("$(cat "$work/dbus.pid")")
export DBUS_SESSION_BUS_ADDRESS="$(cat "$work/dbus.address")"
PIPEWIRE_CONFIG_DIR="$work/conf" pipewire -c daemon.conf > "$work/pipewire.log" 2>&1 &
pids+=($!)
until [ -S "$work/run/pipewire-0" ]; do sleep 0.2; done
wireplumber > "$work/wireplumber.log" 2>&1 &
pids+=($!)
# Until the session manager has put the de-esser in front of the test microphone.
until pw-link -l 2> /dev/null | grep -q "velmo_mic.capture:input_MONO"; do sleep 0.2; done
echo "linked: test_mic -> velmo_mic.capture (velmo) -> velmo_mic"

# The example clip as one channel of 32-bit float at 48 kHz.
ffmpeg -nostdin -loglevel error -y -i "$here/../../../examples/sibilant-speech.flac" -ac 1 -ar 48000 \
    -c:a pcm_f32le "$work/in.wav"
pw-cat --record --target velmo_mic --rate 48000 --channels 1 --format f32 "$work/out.wav" 2> "$work/record.log" &
recorder=$!
pids+=("$recorder")
until pw-link -l 2> /dev/null | grep -q "pw-cat:input_MONO"; do sleep 0.2; done
pw-cat --playback --target test_mic.feed --format f32 "$work/in.wav"
sleep 1
kill -INT "$recorder"
wait "$recorder" || true

# A setting changed while it runs, as the README shows it.
node=$(pw-cli info velmo_mic.capture | awk '/^\tid/ {print $2}')
pw-cli set-param "$node" Props '{ params = [ "velmo:reduction" 12.0 ] }' > /dev/null
until pw-dump "$node" | grep -A1 '"velmo:reduction"' | grep -q '12'; do sleep 0.2; done
echo "pw-cli: velmo:reduction is now 12"

# The chain runs before the clip reaches it: velmo has heard silence, in which its detector
# settles from its reset values. The reference hears a second of it too, then is cut there.
sox "$work/in.wav" "$work/padded.wav" pad 1 0
"$render" --raw -q --set reduction=8 "$work/padded.wav" "$work/render.wav"
sox "$work/out.wav" -t f32 "$work/out.raw" 2> /dev/null
sox "$work/render.wav" -t f32 "$work/render.raw" 2> /dev/null
/usr/bin/python3 - "$work/out.raw" "$work/render.raw" << 'PY'
import array, sys
def load(path):
    samples = array.array('f')
    with open(path, 'rb') as f:
        samples.frombytes(f.read())
    return samples
out, ref = load(sys.argv[1]), load(sys.argv[2])[48000:]
first = lambda a: next(i for i, x in enumerate(a) if x != 0.0)
offset = first(out) - first(ref)
# The recording stops within the clip's last quantum: compare the whole quanta.
n = min(len(ref), len(out) - offset) // 1024 * 1024
differing = [i for i in range(n) if out[offset + i] != ref[i]]
worst = max((abs(out[offset + i] - ref[i]) for i in differing), default=0.0)
print(f"offset {offset} samples; {n} samples compared, {len(differing)} differ, largest difference {worst:.3g}")
sys.exit(1 if differing else 0)
PY
