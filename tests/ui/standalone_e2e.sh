#!/usr/bin/env bash
# The Standalone app used as a person would: click a SPEED key, switch HQ on, drag the
# REDUCTION fader, turn DRY / WET down and double-click it back. A screenshot after each
# step must change the panel where that control is drawn, and nowhere else on the panel.
#
#   standalone_e2e.sh <velmo Standalone binary> <output folder for the screenshots>
#
# Runs inside an X server (xvfb-run); needs xdotool and ImageMagick (import, compare, convert).
set -euo pipefail

app=$1
out=$2
rm -rf "$out"
mkdir -p "$out/home"
export HOME="$out/home" XDG_CONFIG_HOME="$out/home/.config"

"$app" > "$out/app.log" 2>&1 &
app_pid=$!
trap 'kill $app_pid 2>/dev/null || true' EXIT

# The app's window, once it has settled: as it starts, a window can appear and go again (and
# a search that meets one going fails with BadWindow), so the same window must be found twice
# in a row, half a second apart, and answer a geometry query. Every wait here ends on what it
# waits for; its bound (minutes) only ends a hang, as a busy machine may start the app slowly.
wid=""
for i in $(seq 1 600); do
    w=$(xdotool search --onlyvisible --name '^velmo$' 2> /dev/null | head -1) || w=""
    if [ -n "$w" ] && [ "$w" = "$wid" ] && xdotool getwindowgeometry "$w" > /dev/null 2>&1; then
        break
    fi
    wid=$w
    sleep 0.5
done
[ -n "$wid" ] && xdotool getwindowgeometry "$wid" > /dev/null 2>&1 || {
    echo "no velmo window"
    exit 1
}

# The panel (832 x 536 at zoom 1) sits at the bottom of the window, inside its border.
eval "$(xdotool getwindowgeometry --shell "$wid")"
if [ "$WIDTH" -lt 832 ] || [ "$HEIGHT" -lt 536 ]; then
    echo "window ${WIDTH}x${HEIGHT} is smaller than the panel at zoom 1"
    exit 1
fi
px=$(((WIDTH - 832) / 2))
py=$((HEIGHT - px - 536))
echo "window ${WIDTH}x${HEIGHT}, panel at $px,$py"

failures=0

# A screenshot once the panel has settled: two in a row alike (the panel refreshes at 30 Hz;
# a busy machine may take longer).
shot() {
    local i
    sleep 0.3
    import -window "$wid" "$out/$1.png"
    for i in $(seq 1 600); do
        sleep 0.3
        import -window "$wid" "$out/settle.png"
        if [ "$(pixels_changed "$1" settle)" -eq 0 ]; then
            return 0
        fi
        mv "$out/settle.png" "$out/$1.png"
    done
    echo "the window never settled for $1"
    return 1
}

at() { # panel point -> window point
    printf '%s %s' "$(awk "BEGIN { print int($px + $1 + 0.5) }")" "$(awk "BEGIN { print int($py + $2 + 0.5) }")"
}

pixels_changed() { # a.png b.png [x y w h in panel units]
    local a=$out/$1.png b=$out/$2.png
    if [ $# -gt 2 ]; then
        local crop="${5}x${6}+$(($px + $3))+$(($py + $4))"
        convert "$a" -crop "$crop" +repage "$out/crop-a.png"
        convert "$b" -crop "$crop" +repage "$out/crop-b.png"
        a=$out/crop-a.png b=$out/crop-b.png
    fi
    compare -metric AE -fuzz 1% "$a" "$b" null: 2>&1 | awk '{ printf "%d", $1 }' || true
}

# The step from one screenshot to the next changed at least `min` pixels inside the region
# and none elsewhere on the panel. (The Standalone's own bar above the panel may change its
# button highlight; it is not ours.)
expect_change() { # name before after min x y w h
    local name=$1 before=$2 after=$3 min=$4
    shift 4
    local inside all
    inside=$(pixels_changed "$before" "$after" "$@")
    all=$(pixels_changed "$before" "$after" 0 0 832 536)
    if [ "$inside" -ge "$min" ] && [ "$all" -eq "$inside" ]; then
        echo "ok   $name: $inside pixels changed, all inside its region"
    else
        echo "FAIL $name: $inside pixels changed inside its region (want >= $min), $all on the whole panel"
        failures=$((failures + 1))
    fi
}

expect_same() { # name a b x y w h
    local name=$1 n
    n=$(pixels_changed "$2" "$3" "${@:4}")
    if [ "$n" -eq 0 ]; then
        echo "ok   $name"
    else
        echo "FAIL $name: $n pixels differ"
        failures=$((failures + 1))
    fi
}

shot 0-start

# SPEED -6 (its key cap's centre), one click.
xdotool mousemove --window "$wid" $(at 422 472.6) click 1
shot 1-speed
expect_change "SPEED -6 lights its key" 0-start 1-speed 200 246 451 201 43

# HQ on: its indicator dot.
xdotool mousemove --window "$wid" $(at 749.5 471) click 1
shot 2-hq
expect_change "HQ lights its dot" 1-speed 2-hq 20 724 462 16 16

# The fader from 0 dB up by 95.2 units (10 dB): cap, light and read-out.
xdotool mousemove --window "$wid" $(at 134 340) mousedown 1
for y in 330 310 290 270 250 244.8; do
    xdotool mousemove --window "$wid" $(at 134 $y)
    sleep 0.05
done
xdotool mouseup 1
shot 3-fader
expect_change "REDUCTION fader moves, read-out follows" 2-hq 3-fader 500 90 106 89 303

# DRY / WET down by 130 units (to 5.0), then a double-click resets it to 10.0.
xdotool mousemove --window "$wid" $(at 697.8 195.6) mousedown 1
for y in 215.6 255.6 295.6 325.6; do
    xdotool mousemove --window "$wid" $(at 697.8 $y)
    sleep 0.05
done
xdotool mouseup 1
shot 4-wet-down
expect_change "DRY / WET turned down" 3-fader 4-wet-down 200 628 125 140 176

# The two clicks go at once: a double-click is two clicks close in time, which a busy machine
# could otherwise stretch past the limit between xdotool's sleeps.
xdotool mousemove --window "$wid" $(at 697.8 195.6)
sleep 0.3
xdotool click --repeat 2 --delay 1 1
shot 5-wet-reset
expect_change "double-click resets DRY / WET" 4-wet-down 5-wet-reset 200 628 125 140 176
expect_same "DRY / WET back as it was" 3-fader 5-wet-reset 628 125 140 176

# Then the app quits as on Ctrl-C (JUCE turns SIGINT into a quit) and must exit with status 0:
# a crash on the way out, or in a sanitizer build a report (leaks are checked at exit), fails.
if kill -0 "$app_pid" 2>/dev/null; then
    kill -INT "$app_pid"
    for i in $(seq 1 3000); do
        kill -0 "$app_pid" 2>/dev/null || break
        sleep 0.1
    done
fi
if kill -0 "$app_pid" 2>/dev/null; then
    echo "FAIL the app did not quit within 300 s of SIGINT"
    failures=$((failures + 1))
else
    trap - EXIT
    status=0
    wait "$app_pid" || status=$?
    if [ "$status" -eq 0 ]; then
        echo "ok   the app quits cleanly"
    else
        echo "FAIL the app ended with status $status; its output:"
        cat "$out/app.log"
        failures=$((failures + 1))
    fi
fi

rm -f "$out/crop-a.png" "$out/crop-b.png" "$out/settle.png"
if [ "$failures" -ne 0 ]; then
    echo "$failures step(s) failed; screenshots in $out"
    exit 1
fi
echo "all steps shown on the panel; screenshots in $out"
