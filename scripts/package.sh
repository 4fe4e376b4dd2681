#!/usr/bin/env bash
# Builds the Debian package of Quorvel into build-package/ and checks it: the desktop
# entry, the AppStream metainfo and the package itself (lintian). Installs what is
# missing first. Exits non-zero if a check reports an error.
#   scripts/package.sh && sudo apt install ./build-package/quorvel_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh package

# Debian's compiler and linker flags, with all hardening on (bind-now among them).
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)

build="build-package"
# The prefix is the package's: the man pages name paths below it.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DQUORVEL_TESTS=OFF -DQUORVEL_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$build"
rm -f "$build"/quorvel_*.deb
(cd "$build" && cpack -G DEB)
debs=("$build"/quorvel_*.deb)
deb=${debs[0]}

# Check the files as the package holds them.
root=$build/package-root
rm -rf "$root"
dpkg-deb -x "$deb" "$root"

failed=()
echo "== desktop-file-validate"
desktop-file-validate "$root"/usr/share/applications/*.desktop || failed+=(desktop-file-validate)
echo "== appstreamcli validate"
appstreamcli validate --no-net "$root"/usr/share/metainfo/*.metainfo.xml ||
  failed+=("appstreamcli validate")
echo "== lintian"
lintian --fail-on error "$deb" || failed+=(lintian)

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "package: errors from ${failed[*]}" >&2
  exit 1
fi
echo "package: $deb"
