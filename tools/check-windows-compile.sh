#!/usr/bin/env bash
# Compiles the Windows-only sources with the MinGW cross compiler, so code that can only run on
# Windows still cannot rot unseen on Linux. Needs only the Windows SDK and the C++ library.
set -euo pipefail
cd "$(dirname "$0")/.."
compiler=x86_64-w64-mingw32-g++
command -v "$compiler" >/dev/null || { echo "$compiler fehlt (tools/setup.sh installiert ihn)"; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
count=0
for source in src/platform/windows/*.cpp; do
    "$compiler" -std=c++20 -Wall -Wextra -Wpedantic -Werror -Isrc -c "$source" -o "$out/$(basename "$source").o"
    count=$((count + 1))
done
echo "$count Windows sources compile"
