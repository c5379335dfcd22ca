#!/usr/bin/env bash
# Puts every C++ file of the project in the house style (.clang-format). With --check it only
# looks, lists the files it would change and fails when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files -- '*.cpp' '*.h')
else
    mapfile -t files < <(find src apps tests bench -name '*.cpp' -o -name '*.h' | sort)
fi
if [ "${1:-}" = "--check" ]; then
    unformatted=()
    for file in "${files[@]}"; do
        clang-format --dry-run -Werror "$file" >/dev/null 2>&1 || unformatted+=("$file")
    done
    if [ ${#unformatted[@]} -ne 0 ]; then
        printf 'not in the house style (tools/format.sh fixes it): %s\n' "${unformatted[@]}"
        exit 1
    fi
    echo "${#files[@]} files in the house style"
else
    clang-format -i "${files[@]}"
fi
