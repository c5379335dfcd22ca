#!/usr/bin/env bash
# Builds the program (optimised) and starts it with its window shown.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
cmake --preset release
cmake --build --preset release
exec build/bin/hygrowart --show "$@"
