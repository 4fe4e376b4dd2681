#!/usr/bin/env bash
# Builds the fuzz targets (tests/fuzz) with clang, libFuzzer and ASan + UBSan into
# build-fuzz/ and runs each of them on a copy of its seed corpus.
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET]   each target that long (default 60)
#   scripts/fuzz.sh --smoke                all targets in about 30 s together, for CI
#
# The corpora grow in build-fuzz/corpus/TARGET across runs; findings (crash, leak,
# time-out, memory limit, broken property) are written to build-fuzz/findings/TARGET/
# and make the script exit with 1. Each run's output is in build-fuzz/logs/TARGET.log.
# On a machine shared by several builds, QUORVEL_BUILD_LOCK=FILE holds that lock file
# (flock) for the build and for each target's run, not between them.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=60
case "${1:-}" in
  --smoke) seconds=smoke ;;
  "") ;;
  *[!0-9]* | 0)
    echo "usage: scripts/fuzz.sh [SECONDS_PER_TARGET | --smoke]" >&2
    exit 2
    ;;
  *) seconds=$1 ;;
esac

scripts/install-deps.sh clang

locked() {
  if [[ -n "${QUORVEL_BUILD_LOCK:-}" ]]; then
    flock "$QUORVEL_BUILD_LOCK" "$@"
  else
    "$@"
  fi
}

build=build-fuzz
locked env CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DQUORVEL_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
locked cmake --build "$build"

targets=()
for source in tests/fuzz/*_fuzz.cpp; do
  targets+=("$(basename "$source" .cpp)")
done
if [[ "$seconds" == smoke ]]; then
  # About 30 s in all: each run takes a second or so beyond its time, starting up and
  # reading its corpus.
  seconds=$((25 / ${#targets[@]}))
  ((seconds > 0)) || seconds=1
fi

failed=()
printf '%-18s %10s %7s %7s  %s\n' target executions cov ft result
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  findings="$build/findings/$target"
  log="$build/logs/$target.log"
  mkdir -p "$corpus" "$findings" "$(dirname "$log")"
  cp -n tests/fuzz/corpus/"$target"/* "$corpus"/
  # -timeout: one input may take 10 s (the session target's slowest take about 1 s).
  status=0
  locked "$build/tests/fuzz/$target" "$corpus" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2560 -print_final_stats=1 -artifact_prefix="$findings/" >"$log" 2>&1 ||
    status=$?
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  coverage=$(grep -E '^#[0-9]+[[:space:]]+(DONE|INITED|pulse|NEW|REDUCE)' "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$coverage")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$coverage")
  if [[ $status -eq 0 ]]; then
    result=ok
  else
    result="FINDING (exit $status): see $log and $findings/"
    failed+=("$target")
  fi
  printf '%-18s %10s %7s %7s  %s\n' "$target" "${executions:-?}" "${cov:-?}" "${ft:-?}" "$result"
done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "Findings in: ${failed[*]}" >&2
  exit 1
fi
