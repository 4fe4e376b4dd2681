#!/usr/bin/env bash
# Installs what the window needs and is missing, builds the window and quorvel-scan
# (no tests, no benchmarks), and starts the window.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh --app
exec build/shell/quorvel
