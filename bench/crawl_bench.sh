#!/usr/bin/env bash
# End-to-end crawl benchmark: quorvel-scan beside `wget --spider -r` on the same site,
# Debian's Python 3.11 documentation served by a local nginx on loopback. Runs both
# tools several times, alternating, and prints pages per second for each run, pages
# being the requests that the server logged for it.
#
#   bench/crawl_bench.sh [ROUNDS]        (default 5; builds into ./build first)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}

scripts/install-deps.sh bench
# QUORVEL_SCAN names another quorvel-scan binary to measure instead of a fresh build.
scan=${QUORVEL_SCAN:-}
if [[ -z $scan ]]; then
  scripts/build.sh >/dev/null
  scan=build/cli/quorvel-scan
fi

site=/usr/share/doc/python3.11/html
work=$(mktemp -d)
trap 'kill "$(cat "$work/nginx.pid" 2>/dev/null)" 2>/dev/null || true; rm -rf "$work"' EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

cat >"$work/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 1024; }
http {
  include /etc/nginx/mime.types;
  access_log $work/access.log;
  server {
    listen 127.0.0.1:$port;
    root $site;
  }
}
CONF
nginx -c "$work/nginx.conf"
sleep 0.3
start="http://127.0.0.1:$port/"

# Runs one tool, prints "NAME pages seconds pages/s".
measure() {
  local name=$1
  shift
  : >"$work/access.log"
  kill -USR1 "$(cat "$work/nginx.pid")"  # reopen the emptied log
  sleep 0.1
  local t0 t1 pages
  t0=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || true
  t1=$(date +%s.%N)
  sleep 0.1
  pages=$(wc -l <"$work/access.log")
  awk -v n="$name" -v p="$pages" -v a="$t0" -v b="$t1" \
    'BEGIN { printf "%-12s %6d pages %7.3f s %8.0f pages/s\n", n, p, b - a, p / (b - a) }'
}

for ((i = 1; i <= rounds; i++)); do
  measure quorvel "$scan" "$start"
  rm -rf "$work/wget" && mkdir "$work/wget"
  measure wget wget -r -l inf -np -e robots=off --spider -q -P "$work/wget" "$start"
done
