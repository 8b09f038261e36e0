#!/usr/bin/env bash
# Regenerates the bundled example: synthetic speech full of s and sh sounds, brightened
# so its sibilance is as harsh as a close-miked vocal's. Needs espeak-ng and sox.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
espeak-ng -v en-us -s 165 -p 45 -w "$tmp/speech.wav" \
    "Sister Suzie sits sewing shirts for six sailors. She says the sauce is so salty, it's surely a sin."
sox "$tmp/speech.wav" -r 44100 -b 16 sibilant-speech.flac rate -v 44100 treble +9 5500 0.7q gain -n -1
