#!/usr/bin/env bash
# Builds with clang's sanitizers and runs the tests they watch; any report fails the run.
#
#   scripts/sanitize.sh address   AddressSanitizer and UndefinedBehaviorSanitizer, whole
#                                 suite, in build-asan/
#   scripts/sanitize.sh thread    ThreadSanitizer, the window and worker tests and the
#                                 crawl tests, in build-tsan/
#
# Qt is not built with the sanitizers; tests/shell/tsan.supp says what that costs.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:?usage: scripts/sanitize.sh address|thread}

scripts/install-deps.sh test clang
export CC=clang-14 CXX=clang++-14
case "$kind" in
  address)
    dir=build-asan
    flags="address,undefined"
    tests=()
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
    ;;
  thread)
    dir=build-tsan
    flags="thread"
    tests=(-R '^(ui_thread|window_log|scan_job|main_window)|CrawlTest|HostileHttp')
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/shell/tsan.supp"
    ;;
  *) echo "sanitize: address or thread" >&2; exit 2 ;;
esac

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_BENCH=OFF \
  -DQUORVEL_SANITIZE="$flags" >/dev/null
cmake --build "$dir"
ctest --test-dir "$dir" --output-on-failure --timeout 600 -j2 "${tests[@]}"
