#!/usr/bin/env bash
# Installs what is missing for the tests, builds everything, and runs the whole test
# suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test
scripts/build.sh
ctest --test-dir build --output-on-failure --timeout 300 -j2
