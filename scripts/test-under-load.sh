#!/usr/bin/env bash
# Runs the tests on a busy machine, as a contributor's that builds beside its tests or a shared
# CI runner: stress-ng holds every core busy at normal priority while the tests run at a lower
# one (nice 5), again and again, and the script prints how many runs passed. No test may
# depend on the machine keeping up in real time; this is how that is shown.
#
#   scripts/test-under-load.sh [-n RUNS] [--whole]
#
#   -n RUNS   how many runs back to back (default 10)
#   --whole   run the README's whole test command (scripts/test.sh) instead of the Release
#             suite alone (ctest in build/, or VELMO_BUILD_DIR)
#
# The Release build is made (without load) before the first run. Each run's output goes to
# <build>/under-load/run-N.log; the exit status is 0 only if every run passed. Debian 12, as
# root where stress-ng must be installed.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '7,11p' "$0" | sed 's/^# \{0,1\}//'; }

runs=10
whole=0
while [ $# -gt 0 ]; do
    case $1 in
        -n)
            [ $# -ge 2 ] && [[ $2 =~ ^[1-9][0-9]*$ ]] || { usage >&2; exit 2; }
            runs=$2
            shift 2
            ;;
        --whole) whole=1; shift ;;
        -h | --help) usage; exit 0 ;;
        *) usage >&2; exit 2 ;;
    esac
done

source scripts/install-deps.sh
velmo_install_missing stress-ng

build=${VELMO_BUILD_DIR:-build}
if [ "$whole" -eq 0 ]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release > /dev/null
    cmake --build "$build" -j2
fi
logs=$build/under-load
mkdir -p "$logs"

# One worker more than there are cores: every core stays busy whatever the tests do.
workers=$(($(nproc) + 1))
stress-ng --cpu "$workers" --timeout 0 --quiet &
stress_pid=$!
trap 'kill "$stress_pid" 2> /dev/null || true; wait "$stress_pid" 2> /dev/null || true' EXIT
echo "== stress-ng: $workers CPU workers at normal priority; tests at nice 5; $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'))"

passed=0
for run in $(seq 1 "$runs"); do
    log=$logs/run-$run.log
    SECONDS=0
    if [ "$whole" -eq 1 ]; then
        status=0
        nice -n 5 bash scripts/test.sh > "$log" 2>&1 || status=$?
    else
        status=0
        (cd "$build" && nice -n 5 ctest --output-on-failure -j2) > "$log" 2>&1 || status=$?
    fi
    load=$(cut -d' ' -f1-3 /proc/loadavg)
    if [ "$status" -eq 0 ]; then
        passed=$((passed + 1))
        echo "run $run: passed in $SECONDS s (load average $load)"
    else
        echo "run $run: FAILED (status $status) in $SECONDS s (load average $load); see $log"
        grep -A20 'The following tests FAILED' "$log" | sed 's/^/    /' || true
    fi
done
echo "$passed of $runs runs passed under load"
[ "$passed" -eq "$runs" ]
