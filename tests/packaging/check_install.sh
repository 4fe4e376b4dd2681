#!/usr/bin/env bash
# Checks what `cmake --install` puts in place, as the Debian package will hold it.
#   check_install.sh install CMAKE BUILD_DIR STAGE  install BUILD_DIR into STAGE/usr
#   check_install.sh CHECK STAGE VERSION WINDOW     CHECK: files, desktop, metainfo, man,
#                                                   completion; WINDOW: 1 if quorvel is built
# Exit 77 (skipped) when a tool a check needs is missing.
set -euo pipefail

command=$1
if [[ $command == install ]]; then
  cmake=$2 build=$3 stage=$4
  rm -rf "$stage"
  DESTDIR=$stage "$cmake" --install "$build" --prefix /usr >/dev/null
  exit 0
fi

stage=$2 version=$3 window=$4
usr=$stage/usr
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
skip() {
  echo "SKIP: $*"
  exit 77
}
finish() {
  [[ $failures -eq 0 ]] || exit 1
  echo "ok"
}

# The application id: the metainfo file's name, which the desktop entry, the icons and
# the metainfo's own <id> and <launchable> must all repeat.
app_id() {
  local files=("$usr"/share/metainfo/*.metainfo.xml)
  [[ -f ${files[0]} ]] || return 1
  basename "${files[0]}" .metainfo.xml
}

# Width and height of a PNG, from its IHDR chunk.
png_size() {
  local b
  read -ra b < <(od -An -tu1 -j16 -N8 "$1")
  echo "$(((b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3]))x$(((b[4] << 24) | (b[5] << 16) | (b[6] << 8) | b[7]))"
}

check_files() {
  local expected=(
    bin/quorvel-scan
    share/bash-completion/completions/quorvel-scan
    share/man/man1/quorvel-scan.1.gz
    share/doc/quorvel/copyright
    share/doc/quorvel/changelog.Debian.gz
    share/doc/quorvel/README.md
    share/lintian/overrides/quorvel
  )
  local id=
  if [[ $window == 1 ]]; then
    id=$(app_id) || { fail "no metainfo in share/metainfo"; id=missing; }
    expected+=(
      bin/quorvel
      share/man/man1/quorvel.1.gz
      "share/applications/$id.desktop"
      "share/metainfo/$id.metainfo.xml"
      "share/icons/hicolor/scalable/apps/$id.svg"
    )
    local size
    for size in 16 32 48 64 128 256; do
      expected+=("share/icons/hicolor/${size}x$size/apps/$id.png")
    done
  fi

  # Exactly these files: nothing missing, and nothing else (no tests, no benchmarks).
  local want got
  want=$(printf '%s\n' "${expected[@]}" | sort)
  got=$(cd "$usr" && find . ! -type d | sed 's|^\./||' | sort)
  if [[ $want != "$got" ]]; then
    fail "installed files differ from the expected ones (< expected, > installed):"
    diff <(echo "$want") <(echo "$got") >&2 || true
  fi
  local outside
  outside=$(cd "$stage" && find . -mindepth 1 -maxdepth 1 ! -name usr)
  [[ -z $outside ]] || fail "files installed outside the prefix: $outside"

  local program
  for program in quorvel-scan quorvel; do
    [[ $program == quorvel && $window != 1 ]] && continue
    [[ -x $usr/bin/$program ]] || fail "bin/$program is not executable"
  done
  [[ $("$usr/bin/quorvel-scan" --version) == "quorvel-scan $version" ]] ||
    fail "the installed quorvel-scan --version does not say $version"

  local file
  for file in "$usr"/share/man/man1/*.gz "$usr"/share/doc/quorvel/*.gz; do
    gzip -t "$file" 2>/dev/null || fail "${file#"$usr"/} is not a valid gzip file"
  done

  # The version is the project's everywhere it is written.
  zcat "$usr/share/doc/quorvel/changelog.Debian.gz" | head -1 | grep -qF "quorvel ($version-1)" ||
    fail "changelog.Debian does not start with version $version-1"
  for file in "$usr"/share/man/man1/*.gz; do
    zcat "$file" | grep -q "^\.TH .* \"quorvel $version\"" ||
      fail "${file#"$usr"/}: .TH does not carry version $version"
  done

  if [[ $window == 1 && $id != missing ]]; then
    local metainfo=$usr/share/metainfo/$id.metainfo.xml desktop=$usr/share/applications/$id.desktop
    grep -qF "<id>$id</id>" "$metainfo" || fail "metainfo <id> is not $id"
    grep -qF "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" ||
      fail "metainfo does not launch $id.desktop"
    grep -qF "<release version=\"$version\"" "$metainfo" ||
      fail "metainfo has no release $version"
    grep -qx "Icon=$id" "$desktop" || fail "desktop entry: Icon is not $id"
    grep -qx "Exec=quorvel" "$desktop" || fail "desktop entry: Exec is not quorvel"
    for file in "$usr"/share/icons/hicolor/*x*/apps/"$id".png; do
      local dir=${file%/apps/*}
      dir=${dir##*/}
      [[ $(head -c 8 "$file" | od -An -tx1 | tr -d ' \n') == 89504e470d0a1a0a ]] ||
        fail "${file#"$usr"/} is not a PNG"
      [[ $(png_size "$file") == "$dir" ]] ||
        fail "${file#"$usr"/} is $(png_size "$file"), not $dir"
    done
    grep -q '<svg[ >]' "$usr/share/icons/hicolor/scalable/apps/$id.svg" ||
      fail "the scalable icon is not an SVG"
  fi
  finish
}

check_desktop() {
  [[ $window == 1 ]] || skip "the window program is not built"
  command -v desktop-file-validate >/dev/null || skip "desktop-file-validate is missing"
  local id
  id=$(app_id) || { fail "no metainfo in share/metainfo"; finish; }
  local out
  out=$(desktop-file-validate "$usr/share/applications/$id.desktop" 2>&1) ||
    fail "desktop-file-validate: $out"
  # Hints are advice; errors and warnings are not accepted.
  grep -E ': (error|warning):' <<<"$out" >&2 && fail "desktop-file-validate reported problems"
  finish
}

check_metainfo() {
  [[ $window == 1 ]] || skip "the window program is not built"
  command -v appstreamcli >/dev/null || skip "appstreamcli is missing"
  local id
  id=$(app_id) || { fail "no metainfo in share/metainfo"; finish; }
  appstreamcli validate --no-net "$usr/share/metainfo/$id.metainfo.xml" ||
    fail "appstreamcli validate"
  # The whole tree: the metainfo together with its desktop entry and icons.
  appstreamcli validate-tree --no-net "$stage" || fail "appstreamcli validate-tree"
  finish
}

# Renders each man page and fails on any warning from groff or man.
check_man() {
  local have_groff=0 have_man=0
  command -v groff >/dev/null && have_groff=1
  command -v man >/dev/null && have_man=1
  [[ $have_groff == 1 || $have_man == 1 ]] || skip "neither groff nor man is installed"
  local page out
  for page in "$usr"/share/man/man1/*.1.gz; do
    if [[ $have_groff == 1 ]]; then
      out=$(zcat "$page" | groff -man -Tutf8 -ww -z 2>&1)
      [[ -z $out ]] || fail "groff on ${page##*/}: $out"
    fi
    if [[ $have_man == 1 ]]; then
      out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
      [[ -z $out ]] || fail "man on ${page##*/}: $out"
    fi
  done
  finish
}

# The options the man page of quorvel-scan documents (the tags of .TP paragraphs under
# OPTIONS), one a line, sorted.
documented_options() {
  zcat "$usr/share/man/man1/quorvel-scan.1.gz" |
    awk '/^\.SH /{options = ($2 == "OPTIONS")} options && tag {print} {tag = options && /^\.TP/}' |
    sed 's/\\-/-/g; s/"//g' | tr ' ,' '\n' | grep -E '^-' | sort -u
}

check_completion() {
  local file=$usr/share/bash-completion/completions/quorvel-scan
  bash -n "$file" || { fail "the completion file does not parse"; finish; }

  dir=$(mktemp -d) # global, for the trap
  trap 'rm -rf "$dir"' EXIT
  touch "$dir/ca.pem" "$dir/ca bundle.pem" "$dir/other.pem"

  # complete_words WORD... : what the completion offers for the last word, one a line,
  # sorted; file names are looked for in $dir.
  complete_words() (
    cd "$dir"
    bash -c 'source "$1"; shift
             [[ $(complete -p quorvel-scan) == *"-F _quorvel_scan"* ]] || exit 3
             COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _quorvel_scan
             printf "%s\n" "${COMPREPLY[@]}"' _ "$file" "$@" | sed '/^$/d' | sort
  )
  # name; the words before the one completed (| between them); the word completed;
  # what is offered (| between them)
  local cases=(
    "option prefix;;--ca;--cacert"
    "options sharing a prefix;--json;--max-;--max-state|--max-time"
    "file after --cacert;--cacert;ca;ca bundle.pem|ca.pem"
    "file after --cacert=;--cacert|=;ca;ca bundle.pem|ca.pem"
    "file right after --cacert=;--cacert;=;ca bundle.pem|ca.pem|other.pem"
    "--cacert=FILE as one word;;--cacert=ca;--cacert=ca bundle.pem|--cacert=ca.pem"
    "file in a folder;--timeout|5|--cacert;$dir/o;$dir/other.pem"
    "formats after --format;--format;;csv|html|json|text"
    "--format=FORMAT as one word;;--format=j;--format=json"
    "file after --sitemap;--sitemap;ca;ca bundle.pem|ca.pem"
    "nothing for a number;--timeout;;"
    "nothing for HOST:PORT:ADDRESS;--resolve;exa;"
    "nothing after --;--;--ca;"
    "nothing for the address;;exam;"
  )
  local entry name before current offers words expected got want
  for entry in "${cases[@]}"; do
    IFS=';' read -r name before current offers <<<"$entry"
    IFS='|' read -ra words <<<"$before"
    IFS='|' read -ra expected <<<"$offers"
    got=$(complete_words quorvel-scan "${words[@]}" "$current") || fail "$name: completion failed"
    want=$(if ((${#expected[@]})); then printf '%s\n' "${expected[@]}" | sort; fi)
    [[ $got == "$want" ]] || fail "$name: offered [$got], expected [$want]"
  done

  # "-" offers every option of the man page, and only those.
  got=$(complete_words quorvel-scan -)
  want=$(documented_options)
  [[ -n $want ]] || fail "no options found in the man page"
  [[ $got == "$want" ]] ||
    fail "options offered differ from the man page's (< man page, > completion):
$(diff <(echo "$want") <(echo "$got"))"
  finish
}

case $command in
  files) check_files ;;
  desktop) check_desktop ;;
  metainfo) check_metainfo ;;
  man) check_man ;;
  completion) check_completion ;;
  *)
    echo "check_install.sh: unknown check $command" >&2
    exit 2
    ;;
esac
