#!/usr/bin/env bash
# The main job, start to finish: installs what the build needs (Debian 12, as root), builds
# velmo-render if needed, and de-esses the bundled example clip, writing the processed file,
# a plot of it and a one-line summary.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/install-deps.sh
velmo_install_missing

build=${VELMO_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$build" -j2 --target velmo_render
renderer=$(find "$build/tools/render" -name velmo-render -type f -perm -u+x | head -n 1)

mkdir -p out
"$renderer" examples/sibilant-speech.flac out/sibilant-speech.deessed.wav \
    --set reduction=10 --plot out/sibilant-speech.png --report out/sibilant-speech.csv "$@"
echo "Wrote out/sibilant-speech.deessed.wav, out/sibilant-speech.png and out/sibilant-speech.csv"
