#!/usr/bin/env bash
# Installs what the build needs (Debian 12, as root), configures, builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/install-deps.sh
velmo_install_missing

build=${VELMO_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j2
cd "$build"
ctest --output-on-failure -j2
