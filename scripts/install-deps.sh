#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Quorvel need.
# Fast when everything is there already: apt is only touched for missing packages.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev libcurl4-openssl-dev libicu-dev libssl-dev openssl zlib1g-dev ca-certificates
  libgtest-dev libgmock-dev libbenchmark-dev
  fonts-wqy-microhei fonts-dejavu-core qt6-qpa-plugins libx11-dev libxcb1-dev
  xvfb xauth xdotool
  python3 python3-pyftpdlib
)
# Extra sets, named on the command line: "bench" for the benchmarks, "clang" for the
# sanitizer builds and the fuzzers.
for extra in "$@"; do
  case "$extra" in
    bench) packages+=(nginx-light wget python3.11-doc valgrind lftp pure-ftpd time) ;;
    # clang with its sanitizer runtimes and libFuzzer, for scripts/sanitize.sh and fuzz.sh
    clang) packages+=(clang-14 libclang-rt-14-dev) ;;
    *) echo "install-deps: unknown set '$extra'" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
echo "Installing: ${missing[*]}"
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
