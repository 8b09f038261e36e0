#!/usr/bin/env bash
# Screenshots of the running Standalone app at zoom 1 and 2 for the README:
#   xvfb-run -a -s "-screen 0 2560x1600x24" bash tests/ui/standalone_screenshots.sh \
#       <velmo Standalone binary> docs
# writes docs/standalone-zoom1.png and docs/standalone-zoom2.png. A few controls are set with
# the mouse first (SPEED +3, BAND-SPLIT, HQ, REDUCTION about 6.5 dB), so the picture shows
# the panel lit as in use.
set -euo pipefail

app=$1
docs=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for zoom in 1 2; do
    export HOME="$work/home$zoom" XDG_CONFIG_HOME="$work/home$zoom/.config"
    settings="$XDG_CONFIG_HOME/Application Support/velmo"
    mkdir -p "$settings"
    printf '<?xml version="1.0" encoding="UTF-8"?>\r\n\r\n<velmoSettings uiScale="%s.0000"/>\r\n' "$zoom" > "$settings/Settings.xml"

    "$app" > "$work/app$zoom.log" 2>&1 &
    pid=$!
    wid=$(timeout 30 xdotool search --sync --onlyvisible --name '^velmo$' | head -1)
    sleep 2
    eval "$(xdotool getwindowgeometry --shell "$wid")"
    px=$(((WIDTH - 832 * zoom) / 2))
    py=$((HEIGHT - px - 536 * zoom))
    at() { printf '%s %s' "$(awk "BEGIN { print int($px + $1 * $zoom + 0.5) }")" "$(awk "BEGIN { print int($py + $2 * $zoom + 0.5) }")"; }

    xdotool mousemove --window "$wid" $(at 309 472.6) click 1 # SPEED +3
    xdotool mousemove --window "$wid" $(at 559.3 471.8) click 1 # BAND-SPLIT
    xdotool mousemove --window "$wid" $(at 749.5 471) click 1 # HQ
    xdotool mousemove --window "$wid" $(at 134 340) mousedown 1
    for y in 320 300 278.1; do
        xdotool mousemove --window "$wid" $(at 134 $y)
        sleep 0.05
    done
    xdotool mouseup 1
    xdotool mousemove 0 0
    sleep 0.8
    import -window "$wid" "$docs/standalone-zoom$zoom.png"
    echo "zoom $zoom: window ${WIDTH}x${HEIGHT} -> $docs/standalone-zoom$zoom.png"
    kill $pid
    wait $pid 2>/dev/null || true
done
