#!/usr/bin/env bash
# A manual check of velmo.lv2 in headless Ardour 7.3 (Debian's ardour package, ardour7-lua):
# Ardour lists every control with its value, range and choice names after load and after a
# reload, takes settings, and exports exactly what velmo-render writes for the same take.
#   tests/plugin/ardour/check.sh [BUILD_DIR]      (default: build)
# Not in the test command: Ardour is a large package. The check takes about ten seconds.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-build}" && pwd)"
bundle_dir="$build/source/plugin/velmo_artefacts/Release/LV2"
render="$build/tools/render/velmo-render"
[ -d "$bundle_dir/velmo.lv2" ] && [ -x "$render" ] || { echo "build velmo_LV2 and velmo_render in $build first" >&2; exit 1; }
command -v ardour7-lua > /dev/null || { echo "needs Ardour: apt-get install ardour" >&2; exit 1; }
/usr/bin/python3 -c "import numpy, soundfile" 2> /dev/null \
    || { echo "needs numpy and soundfile: apt-get install python3-numpy python3-soundfile" >&2; exit 1; }

work="$(mktemp -d /tmp/velmo-ardour.XXXXXX)"
echo "working in $work"
# Ardour keeps its settings and export presets under HOME; this one exports 32-bit float WAV
# (Ardour's own "BWAV 32float" format).
mkdir -p "$work/home/.config/ardour7/export"
cat > "$work/home/.config/ardour7/export/float.preset" << 'PRESET'
<?xml version="1.0" encoding="UTF-8"?>
<ExportPreset id="6f1d2b8e-0c3a-4c55-9a7e-3f0b5d9e2a11" name="WAV float">
  <ExportFormat id="20b4ab09-6452-4cb3-bd66-b921cdbd2942"/>
  <ExportFilename>
    <Folder relative="1" path="export"/>
    <Field name="session" enabled="1"/>
  </ExportFilename>
</ExportPreset>
PRESET

# The same settings twice: as Ardour's controls take them (labels, port values) and as
# velmo-render takes them.
export VELMO_SETTINGS="Reduction=12,Response=2,Speed=1,HQ=1"
render_settings=(--set reduction=12 --set response=D --set speed=+3 --set hq=on)

# ARDOUR_FPU_FLAGS=95 keeps Ardour 7.3 off its AVX-512 mixing code, which overruns its
# export buffer.
export HOME="$work/home" LV2_PATH="$bundle_dir" ARDOUR_FPU_FLAGS=95
export SESSION_DIR="$work/session" SESSION_NAME=velmo EXPORT_PRESET=6f1d2b8e-0c3a-4c55-9a7e-3f0b5d9e2a11
MODE=record timeout 300 ardour7-lua "$here/session.lua" 2>&1 | grep -E "^(loaded|set|take):|Error" | tee "$work/record.log"
MODE=export timeout 300 ardour7-lua "$here/session.lua" 2>&1 | grep -E "^reloaded:|Error" | tee "$work/export.log"
read -r first last total < <(sed -n 's/^take: frames \([0-9]*\) to \([0-9]*\) of \([0-9]*\)$/\1 \2 \3/p' "$work/record.log")
/usr/bin/python3 "$here/compare.py" "$SESSION_DIR" "$first" "$last" "$total" "$render" "${render_settings[@]}"
