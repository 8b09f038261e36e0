#!/usr/bin/env bash
# A manual check of velmo.lv2 in Audacity 3.2.4 (Debian's audacity package, built without
# VST3): Audacity lists velmo under Effect, applies it, and exports what velmo-render --raw
# writes for the same clip, bit for bit; its latency is not made up for, so --raw (which
# keeps it) is the reference. Audacity runs on a virtual X server of its own and is driven
# through its scripting module (mod-script-pipe), with velmo at its defaults: scripting in
# 3.2.4 does not set an LV2 effect's controls, which its dialog does (see CONTRIBUTING.md).
#   tests/plugin/audacity/check.sh [BUILD_DIR]      (default: build)
# Not in the test command: Audacity is a large package. The check takes about half a minute.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-build}" && pwd)"
bundle_dir="$build/source/plugin/velmo_artefacts/Release/LV2"
render="$build/tools/render/velmo-render"
module=/usr/lib/audacity/modules/mod-script-pipe.so
[ -d "$bundle_dir/velmo.lv2" ] && [ -x "$render" ] || { echo "build velmo_LV2 and velmo_render in $build first" >&2; exit 1; }
for tool in audacity Xvfb xdotool ffmpeg; do
    command -v "$tool" > /dev/null || { echo "needs $tool: apt-get install audacity xvfb xdotool ffmpeg" >&2; exit 1; }
done
[ -f "$module" ] || { echo "needs Audacity's $module" >&2; exit 1; }

work="$(mktemp -d /tmp/velmo-audacity.XXXXXX)"
echo "working in $work"
pids=()
status=1
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
    [ "$status" -eq 0 ] && rm -rf "$work"
}
trap cleanup EXIT

# Audacity's settings, under a home of the check's own: the scripting module enabled (with
# the date Audacity checks it by, or it asks first), exports as 32-bit float WAV, and its
# temporary files in the work folder.
mkdir -p "$work/home/.audacity-data" "$work/tmp"
cat > "$work/home/.audacity-data/audacity.cfg" << CFG
[Module]
mod-script-pipe=1
[ModulePath]
mod-script-pipe=$module
[ModuleDateTime]
mod-script-pipe=$(date -u -r "$module" +%Y-%m-%dT%H:%M:%S)
[Directories]
TempDir=$work/tmp
[FileFormats]
ExportFormat_SF1=65536
[FileFormats/ExportFormat_SF1_Type]
WAV_10000=6
CFG

display=:$((90 + RANDOM % 100))
Xvfb "$display" -noreset -screen 0 1280x1024x24 > "$work/xvfb.log" 2>&1 &
pids+=($!)
export HOME="$work/home" LV2_PATH="$bundle_dir" DISPLAY="$display"
pipes="/tmp/audacity_script_pipe.to.$(id -u) /tmp/audacity_script_pipe.from.$(id -u)"
# On its first start in a home, Audacity registers its plug-ins and starts the scripting
# module twice, the second remaking the pipes the first waits on; from the second start on,
# once. So it starts once to register velmo, and again to be driven.
rm -f $pipes
audacity > "$work/first-start.log" 2>&1 &
first=$!
pids+=("$first")
for _ in $(seq 1 600); do
    grep -q "velmo" "$work/home/.audacity-data/pluginregistry.cfg" 2> /dev/null && break
    sleep 0.1
done
grep -q "velmo" "$work/home/.audacity-data/pluginregistry.cfg" || { echo "Audacity did not register velmo within 60 s" >&2; exit 1; }
kill "$first"
wait "$first" || true
rm -f $pipes
audacity > "$work/audacity.log" 2>&1 &
pids+=($!)
# Commands sent before its project window is up are lost.
for _ in $(seq 1 600); do
    xdotool search --onlyvisible --name '^Audacity$' > /dev/null 2>&1 && break
    sleep 0.1
done

ffmpeg -nostdin -loglevel error -y -i "$here/../../../examples/sibilant-speech.flac" -c:a pcm_f32le "$work/in.wav"
"$render" --raw -q "$work/in.wav" "$work/render.wav"
/usr/bin/python3 -u - "$work" "$(id -u)" << 'PY' || exit 1
import array, os, stat, struct, sys, time
work, uid = sys.argv[1], sys.argv[2]
to_path, from_path = f"/tmp/audacity_script_pipe.to.{uid}", f"/tmp/audacity_script_pipe.from.{uid}"

def is_fifo(path):
    return os.path.exists(path) and stat.S_ISFIFO(os.stat(path).st_mode)

# Both, or opening the one not made yet would make a plain file in its place.
for _ in range(600):
    if is_fifo(to_path) and is_fifo(from_path):
        break
    time.sleep(0.1)
else:
    sys.exit("Audacity's scripting pipes did not appear within 60 s")
to_pipe, from_pipe = open(to_path, "w"), open(from_path)

def command(text):
    print(">", text)
    to_pipe.write(text + "\n")
    to_pipe.flush()
    reply = []
    while not (reply and reply[-1].startswith("BatchCommand finished")):
        reply.append(from_pipe.readline())
    from_pipe.readline()
    if not reply[-1].startswith("BatchCommand finished: OK"):
        sys.exit(f"{text}: {''.join(reply)}")
    return "".join(reply)

listed = command("GetInfo: Type=Commands Format=Brief")
print("Effect menu:", "velmo" if '"Velmo" "velmo"' in listed else "no velmo")
command(f"Import2: Filename={work}/in.wav")
command("SelectAll:")
command("Velmo:")
command(f"Export2: Filename={work}/out.wav NumChannels=1")

def samples(path):
    data = open(path, "rb").read()
    at = 12
    while at + 8 <= len(data):
        size = struct.unpack("<I", data[at + 4:at + 8])[0]
        if data[at:at + 4] == b"data":
            values = array.array("f")
            values.frombytes(data[at + 8:at + 8 + size])
            return values
        at += 8 + size + (size & 1)
    sys.exit(f"{path}: no data chunk")

out, ref = samples(f"{work}/out.wav"), samples(f"{work}/render.wav")
differing = sum(1 for a, b in zip(out, ref) if a != b)
print(f"{len(out)} samples exported, {len(ref)} rendered, {differing} differ")
sys.exit(0 if differing == 0 and len(out) == len(ref) and '"Velmo"' in listed else 1)
PY
status=0
