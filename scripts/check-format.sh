#!/usr/bin/env bash
# Checks that our C++ sources follow .clang-format (JUCE style): lists every file that
# clang-format would change, with the first differences, and exits non-zero if there is one.
# Files given as arguments are checked instead of the whole tree. To fix a file:
#     clang-format -i FILE
set -euo pipefail
cd "$(dirname "$0")/.."

clang_format=${CLANG_FORMAT:-clang-format}
command -v "$clang_format" > /dev/null || {
    echo "check-format: $clang_format not found (Debian package clang-format)" >&2
    exit 2
}

if [ $# -gt 0 ]; then
    files=("$@")
else
    mapfile -t files < <(git ls-files -- 'source/*' 'tools/*' 'tests/*' 'benchmarks/*' 'fuzz/*' \
        | grep -E '\.(cpp|h)$')
fi

unformatted=()
for f in "${files[@]}"; do
    if ! report=$("$clang_format" --dry-run -Werror "$f" 2>&1); then
        unformatted+=("$f")
        sed -n 1,6p <<< "$report" >&2
    fi
done

if [ ${#unformatted[@]} -gt 0 ]; then
    echo "check-format: ${#unformatted[@]} of ${#files[@]} files differ from .clang-format:" >&2
    printf '    %s\n' "${unformatted[@]}" >&2
    exit 1
fi
echo "check-format: ${#files[@]} files follow .clang-format"
