#!/usr/bin/env bash
# Makes the README's screenshots in docs/screenshots/: on Qt's offscreen platform the
# window at 950x700 after a scan of a made-up site on a local server, and the error box;
# in headless Chromium the HTML report of another such scan (tools/report_screenshot.py).
# The fonts are those scripts/install-deps.sh installs (WenQuanYi Micro Hei for the
# Chinese texts).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_TESTS=ON \
  -DQUORVEL_BENCH=ON >/dev/null
cmake --build build --target window_screenshots quorvel-scan
QT_QPA_PLATFORM=offscreen build/tools/window_screenshots docs/screenshots
python3 tools/report_screenshot.py build/cli/quorvel-scan docs/screenshots/html-report.png
