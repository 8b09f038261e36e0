#!/usr/bin/env bash
# The Debian package, checked from a copy unpacked with dpkg-deb -x (never installed on this
# machine). One step per call, run by ctest in this order:
#   package_test.sh build    BUILD_DIR WORK_DIR          makes the .deb, unpacks it to WORK_DIR/root
#   package_test.sh contents WORK_DIR VERSION FAIL_ON    control fields, files, lintian, desktop entry, manuals
#                                                        (FAIL_ON: the lintian levels that fail, e.g. error,warning)
#   package_test.sh lv2      WORK_DIR URI                lv2ls / lv2info see the plug-in in the unpacked tree
#   package_test.sh render   WORK_DIR EXAMPLE BUILT_RENDER  the unpacked velmo-render de-esses the example
set -euo pipefail

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

step=$1
shift

case "$step" in
build)
    build=$1 work=$2
    rm -rf "$work"
    mkdir -p "$work/out"
    cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out"
    debs=("$work"/out/*.deb)
    { [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ]; } || fail "expected one .deb in $work/out, found: ${debs[*]}"
    ln -s "${debs[0]}" "$work/velmo.deb"
    dpkg-deb -x "$work/velmo.deb" "$work/root"
    ;;

contents)
    work=$1 version=$2 fail_on=$3
    deb=$(readlink "$work/velmo.deb")
    arch=$(dpkg --print-architecture)
    [ "$(basename "$deb")" = "velmo_${version}_${arch}.deb" ] || fail "package file is $(basename "$deb")"

    field() { dpkg-deb -f "$deb" "$1"; }
    [ "$(field Package)" = velmo ] || fail "Package: $(field Package)"
    [ "$(field Version)" = "$version" ] || fail "Version: $(field Version), the project is $version"
    [ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
    # Computed from the binaries (libc6 and libstdc++6 are linked by all of them), plus the
    # X11 libraries JUCE opens at run time.
    for dep in libc6 libstdc++6 libasound2 libx11-6; do
        field Depends | tr ',' '\n' | grep -q "^ *$dep\b" || fail "Depends lacks $dep: $(field Depends)"
    done
    field Description | sed -n 2p | grep -q . || fail "no long description"

    root=$work/root
    for f in \
        usr/lib/vst3/velmo.vst3/Contents/*-linux/velmo.so \
        usr/lib/lv2/velmo.lv2/libvelmo.so usr/lib/lv2/velmo.lv2/manifest.ttl usr/lib/lv2/velmo.lv2/dsp.ttl \
        usr/bin/velmo usr/bin/velmo-render \
        usr/share/applications/velmo.desktop \
        usr/share/man/man1/velmo.1.gz usr/share/man/man1/velmo-render.1.gz \
        usr/share/doc/velmo/copyright usr/share/doc/velmo/changelog.gz; do
        # shellcheck disable=SC2086 # the VST3 architecture folder is a pattern
        ls $root/$f > /dev/null 2>&1 || fail "missing from the package: /$f"
    done
    { [ -x "$root/usr/bin/velmo" ] && [ -x "$root/usr/bin/velmo-render" ]; } || fail "programs not executable"
    outside=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v -e '^\./$' -e '^\./usr/' || true)
    [ -z "$outside" ] || fail "files outside /usr: $outside"

    lintian --fail-on "$fail_on" "$deb" || fail "lintian reports tags at the levels $fail_on (above)"

    desktop=$root/usr/share/applications/velmo.desktop
    desktop-file-validate "$desktop" || fail "desktop-file-validate (above)"
    exec_name=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
    [ -x "$root/usr/bin/$exec_name" ] || fail "the desktop entry runs $exec_name, not in /usr/bin"
    icon=$(sed -n 's/^Icon=//p' "$desktop")
    for size in 16 32 48 128 256; do
        png=$root/usr/share/icons/hicolor/${size}x${size}/apps/$icon.png
        [ -f "$png" ] || fail "no ${size}x${size} icon $icon.png"
        [ "$(identify -format '%wx%h' "$png")" = "${size}x${size}" ] || fail "$png is $(identify -format '%wx%h' "$png")"
    done

    head -1 "$root/usr/share/doc/velmo/copyright" \
        | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
        || fail "copyright is not in the machine-readable format"

    for page in velmo velmo-render; do
        warnings=$(MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/$page.1.gz" 2>&1 > /dev/null)
        [ -z "$warnings" ] || fail "man $page: $warnings"
    done
    # Made from the renderer's own --help: every option it lists is in the page.
    page=$(MANWIDTH=200 man -l "$root/usr/share/man/man1/velmo-render.1.gz" 2> /dev/null)
    for option in $("$root/usr/bin/velmo-render" --help | grep -o -- '--[a-z-]*' | sort -u); do
        grep -q -- "$option" <<< "$page" || fail "velmo-render(1) lacks $option"
    done
    ;;

lv2)
    work=$1 uri=$2
    bundle=$work/root/usr/lib/lv2/velmo.lv2
    export LV2_PATH=$work/root/usr/lib/lv2
    lv2ls | grep -qxF "$uri" || fail "lv2ls with LV2_PATH=$LV2_PATH does not list $uri"
    info=$(lv2info "$uri")
    grep -q "Binary: *file://$bundle/libvelmo.so$" <<< "$info" || fail "lv2info: not the unpacked binary: $info"
    grep -q "Name: *velmo$" <<< "$info" || fail "lv2info: no name velmo"
    for symbol in in_left in_right out_left out_right latency reduction freq wet split listenMode listenType response speed hq enabled; do
        grep -q "Symbol: *$symbol$" <<< "$info" || fail "lv2info: no port $symbol: $info"
    done
    ;;

render)
    work=$1 example=$2 built=$3
    render=$work/root/usr/bin/velmo-render
    out=$work/render
    rm -rf "$out"
    mkdir -p "$out"
    summary=$("$render" --quiet --set reduction=10 "$example" "$out/packaged.wav") || fail "velmo-render exited with $?"
    echo "$summary"
    [ -s "$out/packaged.wav" ] || fail "no output"
    percent=$(sed -n 's/.*reducing \([0-9]*\)% of the time.*/\1/p' <<< "$summary")
    { [ -n "$percent" ] && [ "$percent" -gt 0 ]; } || fail "the summary reports no gain reduction: $summary"
    # The stripped, packaged program renders exactly what the one in the build tree does.
    "$built" --quiet --set reduction=10 "$example" "$out/built.wav" > /dev/null
    cmp "$out/packaged.wav" "$out/built.wav" || fail "the packaged velmo-render's output differs from the build's"
    ;;

*)
    fail "unknown step $step"
    ;;
esac
echo "package $step: ok"
