#!/usr/bin/env bash
# Builds everything under AddressSanitizer and UndefinedBehaviorSanitizer, runs the fuzzers for
# a short while, then runs all tests where nothing they send can leave this computer
# (tools/without-network.sh: as root, in a network namespace of their own).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh

export QT_QPA_PLATFORM=offscreen
export TZ=Europe/Berlin

cmake --preset asan
cmake --build --preset asan
tools/fuzz.sh 15
tools/without-network.sh ctest --preset asan
