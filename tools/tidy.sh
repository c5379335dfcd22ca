#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy) over every source file of src/ in a configured build's compile
# database (default build/asan) and fails when it finds anything.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/asan}
if [ ! -f "$build/compile_commands.json" ]; then
    echo "tidy: no $build/compile_commands.json; configure and build first (cmake --preset asan)"
    exit 1
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
started=$(date +%s)
run-clang-tidy -p "$build" -quiet -j "$(nproc)" "^$PWD/src/" 2>&1 | sed 's/\x1b\[[0-9;]*m//g' >"$log" || true
findings=$(grep -cE '^/[^ ]+:[0-9]+:[0-9]+: (warning|error):' "$log" || true)
if [ "$findings" -ne 0 ]; then
    grep -E -A3 '^/[^ ]+:[0-9]+:[0-9]+: (warning|error):' "$log"
    echo "tidy: $findings findings in src/"
    exit 1
fi
echo "tidy: src/ is clean ($(($(date +%s) - started)) s)"
