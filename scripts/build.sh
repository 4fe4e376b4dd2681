#!/usr/bin/env bash
# Configures and builds Quorvel into ./build (Ninja, optimised with debug info).
#
#   scripts/build.sh          everything: the programs, the tests and the benchmarks
#   scripts/build.sh --app    only the window (quorvel) and quorvel-scan
#
# Both name the tests' and benchmarks' options, since the other may have configured
# the same build directory the other way.
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  "") options=(-DQUORVEL_TESTS=ON -DQUORVEL_BENCH=ON) targets=() ;;
  --app) options=(-DQUORVEL_TESTS=OFF -DQUORVEL_BENCH=OFF) targets=(--target quorvel quorvel-scan) ;;
  *) echo "usage: scripts/build.sh [--app]" >&2; exit 2 ;;
esac
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" >/dev/null
cmake --build build "${targets[@]}"
