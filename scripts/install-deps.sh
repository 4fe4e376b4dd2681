#!/usr/bin/env bash
# Installs the Debian packages that Quorvel needs, in named sets:
#
#   scripts/install-deps.sh              building and running the window and quorvel-scan
#   scripts/install-deps.sh test         ... and building and running the whole test suite
#   scripts/install-deps.sh clang        ... and the sanitizer builds and the fuzzers
#   scripts/install-deps.sh package      ... and building and checking the Debian package
#   scripts/install-deps.sh bench        ... and bench/run's servers, peers and documents
#   scripts/install-deps.sh corpus       ... and the documentation the link corpus is made of
#
# Sets can be combined (`test clang`); the window's set always comes along. Fast when
# everything is there already: apt is only touched for missing packages. As root it
# installs them, otherwise through sudo; without either it names the missing packages
# and the command that installs them, and fails.
set -euo pipefail

# The window and quorvel-scan: compiler and build tools, Qt, libcurl, ICU, the fonts
# the window asks for (a YaHei stand-in with the Chinese glyphs, a monospaced one for
# the log), Qt's own Chinese texts, and the X11 headers for the close request that the
# window catches while the error box is open; zlib, brotli and zstd, which undo the
# content codings of a server's answers.
packages=(
  g++ cmake ninja-build pkg-config
  qt6-base-dev qt6-qpa-plugins qt6-translations-l10n libx11-dev libxcb1-dev
  libcurl4-openssl-dev ca-certificates libicu-dev zlib1g-dev libbrotli-dev libzstd-dev
  fonts-wqy-microhei fonts-dejavu-core
)
# The Debian package: dpkg-dev gives dpkg-shlibdeps and dpkg-buildflags, and CPack finds
# the programs to pass to dpkg-shlibdeps with file; then the validators.
package_packages=(appstream desktop-file-utils lintian dpkg-dev file)
# The test suite and the benchmarks' build: GoogleTest and Google Benchmark, the local
# servers' TLS, the FTP server of the real-server tests, the proxy of the proxy tests,
# xmllint for the sitemaps, headless Chromium for the HTML report's page (and its
# screenshot), Xvfb and xdotool for the window program, and the tools of the packaging
# checks and the README's examples.
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl python3 python3-pyftpdlib tinyproxy libxml2-utils chromium
  xvfb xauth xdotool
  "${package_packages[@]}" jq
)
# The documentation that bench/gather_corpus.sh copies for the link benchmark.
corpus_packages=(python3.11-doc)
# bench/run beyond the tests' build (window_bench uses their support library): the
# servers, the peers, the documentation served and parsed, the peers' parsers.
bench_packages=(
  "${test_packages[@]}" "${corpus_packages[@]}"
  nginx-light pure-ftpd wget lftp strace time
  python-scipy-doc
  libxml2-dev libgumbo-dev
)
for extra in "$@"; do
  case "$extra" in
    test) packages+=("${test_packages[@]}") ;;
    # clang with its sanitizer runtimes and libFuzzer, for scripts/sanitize.sh and fuzz.sh;
    # Boost.Beast, the parser the answer reader is fuzzed against
    clang) packages+=(clang-14 libclang-rt-14-dev libboost-dev) ;;
    package) packages+=("${package_packages[@]}") ;;
    corpus) packages+=("${corpus_packages[@]}") ;;
    bench) packages+=("${bench_packages[@]}") ;;
    *)
      echo "install-deps: unknown set '$extra' (sets: test, clang, package, corpus, bench)" >&2
      exit 2
      ;;
  esac
done
# Each package once, in the order first named.
mapfile -t packages < <(printf '%s\n' "${packages[@]}" | awk '!seen[$0]++')

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

install=(apt-get install -y -qq --no-install-recommends "${missing[@]}")
if [[ $(id -u) -eq 0 ]]; then
  as_root=()
elif command -v sudo >/dev/null; then
  as_root=(sudo)
else
  echo "install-deps: these packages are missing: ${missing[*]}" >&2
  echo "install-deps: install them as root, then run this again:" >&2
  echo "  su -c 'apt-get update && apt-get install --no-install-recommends ${missing[*]}'" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive "${install[@]}"
