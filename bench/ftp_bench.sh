#!/usr/bin/env bash
# End-to-end FTP walk benchmark: quorvel-scan beside `lftp -e 'find ...; quit'` and beside
# the bare protocol cost (build/bench/ftp_bench: TYPE A, PASV and LIST per directory and
# nothing else), all on the same local server in the same run, over a generated tree of
# 2,000 directories and 20,000 files. "walk" is the same walk in process, without the
# start of a process and without writing the report. Prints directories per second for
# each run and the medians.
#
#   bench/ftp_bench.sh [ROUNDS]     (default 5; builds into ./build first)
#
# SERVER=pure-ftpd (default) or SERVER=pyftpdlib picks the server. pure-ftpd serves the
# home of the system account "ftp" to anonymous users; the script creates that account
# (as FTP server packages do) when it is missing, and puts the tree in a subdirectory
# of its home for the run.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}
server=${SERVER:-pure-ftpd}

scripts/install-deps.sh bench
for tool in lftp /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "ftp_bench: $tool is missing" >&2; exit 1; }
done
# QUORVEL_SCAN and FTP_BENCH name other binaries to measure instead of a fresh build.
scan=${QUORVEL_SCAN:-}
bare=${FTP_BENCH:-}
if [[ -z $scan || -z $bare ]]; then
  scripts/build.sh >/dev/null
  scan=${scan:-build/cli/quorvel-scan}
  bare=${bare:-build/bench/ftp_bench}
fi

work=$(mktemp -d)
server_pid=
tree=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  [[ -n $tree ]] && rm -rf "$tree"
  rm -rf "$work"
}
trap cleanup EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

case "$server" in
  pure-ftpd)
    command -v pure-ftpd >/dev/null || { echo "ftp_bench: pure-ftpd is missing" >&2; exit 1; }
    if ! getent passwd ftp >/dev/null; then
      useradd --system --no-create-home --home-dir /srv/ftp --shell /usr/sbin/nologin ftp
    fi
    home=$(getent passwd ftp | cut -d: -f6)
    mkdir -p "$home"
    tree=$(mktemp -d "$home/quorvel-bench.XXXXXX")
    base=/$(basename "$tree")
    ;;
  pyftpdlib)
    /usr/bin/python3 -c 'import pyftpdlib' || { echo "ftp_bench: pyftpdlib is missing" >&2; exit 1; }
    tree=$work/tree
    base=/
    ;;
  *) echo "ftp_bench: SERVER must be pure-ftpd or pyftpdlib" >&2; exit 2 ;;
esac

# 40 directories with 49 subdirectories each: 2,000 directories, 10 files in every one.
# The walk lists the start directory too: 2,001 listings. The same paths, as the server
# names them, go to the bare client.
python3 - "$tree" "$base" "$work/directories" <<'PY'
import os, sys
tree, base, listing = sys.argv[1], sys.argv[2].rstrip("/"), sys.argv[3]
dirs = [base or "/"]
for t in range(40):
    top = f"dir{t:02d}"
    for path in [top] + [f"{top}/sub{s:02d}" for s in range(49)]:
        os.makedirs(os.path.join(tree, path), exist_ok=True)
        dirs.append(f"{base}/{path}")
        for f in range(10):
            open(os.path.join(tree, path, f"file{f}.dat"), "w").close()
with open(listing, "w") as out:
    out.write("\n".join(dirs) + "\n")
PY
chmod -R a+rX "$tree"

case "$server" in
  pure-ftpd) pure-ftpd -S "127.0.0.1,$port" -e -i -H -f none -c 50 -C 50 >/dev/null 2>&1 & ;;
  pyftpdlib) /usr/bin/python3 -m pyftpdlib -i 127.0.0.1 -p "$port" -d "$tree" >/dev/null 2>&1 & ;;
esac
server_pid=$!
for ((i = 0; i < 100; i++)); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done

url="ftp://127.0.0.1$base"
directories=$(wc -l <"$work/directories")
echo "server: $server; tree: $directories directories listed, 20000 files; $rounds rounds"

# Runs one tool, prints "NAME seconds directories/s", and keeps the seconds for the medians.
measure() {
  local name=$1
  shift
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >"$work/out.$name" 2>&1 || true
  t1=$(date +%s.%N)
  awk -v n="$name" -v d="$directories" -v a="$t0" -v b="$t1" \
    'BEGIN { printf "%-8s %7.3f s %8.0f directories/s\n", n, b - a, d / (b - a) }'
  awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }' >>"$work/times.$name"
}

check() {
  grep -qx "总计 20000 项" "$work/out.quorvel" || { echo "quorvel: wrong result" >&2; exit 1; }
  [[ $(grep -c 'file[0-9].dat$' "$work/out.lftp") == 20000 ]] ||
    { echo "lftp: wrong result" >&2; exit 1; }
  grep -q "^$directories directories" "$work/out.bare" || { cat "$work/out.bare" >&2; exit 1; }
  grep -q "^20004 appends, 20000 files" "$work/out.walk" || { cat "$work/out.walk" >&2; exit 1; }
}

"$scan" --ftp-port "$port" "$url" >/dev/null  # warm the server's caches
for ((i = 1; i <= rounds; i++)); do
  measure quorvel "$scan" --ftp-port "$port" "$url"
  measure lftp lftp -p "$port" -e "find $base; quit" 127.0.0.1
  measure bare "$bare" 127.0.0.1 "$port" "$work/directories"
  measure walk "$bare" --walk "$port" "$url"
  check
done

median() { sort -n "$work/times.$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
q=$(median quorvel) l=$(median lftp) b=$(median bare) w=$(median walk)
rss=$(/usr/bin/time -f %M "$scan" --ftp-port "$port" "$url" 2>&1 >/dev/null | tail -1)
awk -v q="$q" -v l="$l" -v b="$b" -v w="$w" -v d="$directories" -v rss="$rss" 'BEGIN {
  printf "median   quorvel %.3f s (%.0f directories/s), lftp %.3f s (%.0f directories/s)\n",
         q, d / q, l, d / l
  printf "median   bare protocol %.3f s, walk in process %.3f s\n", b, w
  printf "quorvel-scan: %.2fx faster than lftp, %.2fx the bare protocol cost; peak RSS %d KiB\n",
         l / q, q / b, rss
  printf "walk in process: %.2fx the bare protocol cost\n", w / b
}'
