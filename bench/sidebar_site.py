"""A generated web site whose depth-first crawl holds the most: the same on every run.

PAGES pages in one directory, page i at /docs/page-i.html. As in generated
documentation, each page links first to the next page, then carries a sidebar of
SIDEBAR links to pages spread evenly over the whole site (the same sidebar on every
page), then its own sections. The next-page links make the crawl's stack PAGES pages
deep, and every page on it still holds the sidebar's pages not visited yet.
"""

import os
import sys


def page(i, pages, sidebar):
    step = max(1, pages // sidebar)
    header = [f'<a href="page-{i + 1}.html">Next</a>'] if i + 1 < pages else []
    if i:
        header.append(f'<a href="page-{i - 1}.html">Previous</a>')
    header.append('<a href="index.html">Contents</a>')
    menu = "\n".join(f'<li><a class="reference internal" href="page-{j}.html">Page {j}</a></li>'
                     for j in range(0, pages, step)[:sidebar])
    sections = "\n".join(f'<h2 id="s{k}">Section {k} <a href="#s{k}">#</a></h2>\n'
                         f'<p>Text of section {k} of page {i}.</p>' for k in range(5))
    return f"""<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Page {i}</title>
<link rel="stylesheet" href="../static/docs.css"></head>
<body><nav>{' | '.join(header)}</nav>
<div class="sidebar"><ul>
{menu}
</ul></div>
<main>
{sections}
</main></body></html>
"""


def generate(root, pages, sidebar):
    docs = os.path.join(root, "docs")
    os.makedirs(docs, exist_ok=True)
    os.makedirs(os.path.join(root, "static"), exist_ok=True)
    with open(os.path.join(root, "static", "docs.css"), "w") as out:
        out.write("body { font-family: sans-serif; }\n")
    with open(os.path.join(root, "index.html"), "w") as out:
        out.write('<a href="docs/page-0.html">Documentation</a>\n')
    with open(os.path.join(docs, "index.html"), "w") as out:
        out.write('<a href="page-0.html">Start</a>\n')
    for i in range(pages):
        with open(os.path.join(docs, f"page-{i}.html"), "w") as out:
            out.write(page(i, pages, sidebar))


if __name__ == "__main__":
    generate(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]))
