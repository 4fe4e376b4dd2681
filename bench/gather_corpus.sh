#!/usr/bin/env bash
# Fills bench/corpus/ with the HTML pages of Debian's Python 3.11 documentation: about 530
# real pages (50 MB) of tag-dense generated HTML for links_bench. The corpus is git-ignored.
set -euo pipefail

source_dir=/usr/share/doc/python3.11/html
corpus_dir="$(cd "$(dirname "$0")" && pwd)/corpus"

"$(dirname "$0")"/../scripts/install-deps.sh corpus

rm -rf "$corpus_dir"
mkdir -p "$corpus_dir"
# -L: the documentation tree holds symbolic links; copy what they point to.
(cd "$source_dir" && find -L . -type f -name '*.html' -print0 |
  xargs -0 cp -L --parents -t "$corpus_dir")

count=$(find "$corpus_dir" -type f -name '*.html' | wc -l)
bytes=$(find "$corpus_dir" -type f -name '*.html' -printf '%s\n' | awk '{ s += $1 } END { print s }')
echo "Corpus: $count files, $bytes bytes in $corpus_dir"
