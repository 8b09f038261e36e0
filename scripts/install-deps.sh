#!/usr/bin/env bash
# Installs, with apt-get, the Debian 12 packages the build and the tests need (only those
# missing). Sourced by the README's commands; needs root when something is missing.
velmo_packages=(
    cmake g++ make pkg-config
    libgtest-dev libgmock-dev libbenchmark-dev
    juce-modules-source
    libasound2-dev libjack-jackd2-dev libfreetype-dev libfontconfig1-dev
    libx11-dev libxrandr-dev libxinerama-dev libxcursor-dev libxext-dev libxcomposite-dev libgl-dev
    libflac-dev libvorbis-dev libogg-dev zlib1g-dev lv2-dev lilv-utils sordi liblilv-dev
    lv2file ffmpeg gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-bad jalv jackd2
    libsndfile1-dev libmpg123-dev libsoxr-dev libavformat-dev libavcodec-dev libswresample-dev libavutil-dev
    libtag1-dev
    xvfb xauth xdotool imagemagick
    libpng-dev libjpeg-dev fonts-dejavu-core fonts-dejavu-extra
    dpkg-dev help2man lintian desktop-file-utils lilv-utils man-db xz-utils clang-format
    g++-aarch64-linux-gnu qemu-user googletest clang
    parallel
    fusefat dosfstools fuse3
)

velmo_install_missing() {
    local missing=() p
    for p in "${velmo_packages[@]}" "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "Installing: ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq
        apt-get install -y -qq --no-install-recommends "${missing[@]}"
    fi
}
