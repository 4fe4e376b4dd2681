"""A generated web site for the crawl benchmarks, the same on every run.

PAGES pages in a tree, eight children a page (breadth first: the children of page i are
8i+1 to 8i+8). Page i lives at DIR/index.html, its children in DIR/sK/. Each page links,
as documentation sites do, to the home page and the top sections, its parent, its
previous and next siblings, its children, anchors on itself, a shared style sheet,
script and logo, an image of its own beside it and a page of another site; around the
links run a few paragraphs of text.
"""

import os
import random
import sys

FANOUT = 8
WORDS = (
    "scan address page site link crawl result index section table value entry node "
    "request server client list walk depth order report time limit buffer text"
).split()
PNG = bytes.fromhex(
    "89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c489"
    "0000000d49444154789c6360000002000001e221bc330000000049454e44ae426082"
)


def directory(i):
    """The path of page i's directory, from the root, with a trailing slash."""
    parts = []
    while i:
        parent = (i - 1) // FANOUT
        parts.append(f"s{i - 1 - parent * FANOUT}")
        i = parent
    return "/" + "".join(p + "/" for p in reversed(parts))


def page(i, pages, rng):
    children = [c for c in range(FANOUT * i + 1, FANOUT * i + FANOUT + 1) if c < pages]
    links = ['<a href="/index.html">Home</a>']
    links += [f'<a href="/s{k}/index.html">Section {k}</a>' for k in range(min(FANOUT, pages - 1))]
    if i:
        parent = (i - 1) // FANOUT
        k = i - 1 - parent * FANOUT
        links.append('<a href="../index.html">Up</a>')
        if k > 0:
            links.append(f'<a href="../s{k - 1}/index.html">Previous</a>')
        if k + 1 < FANOUT and i + 1 < pages:
            links.append(f'<a href="../s{k + 1}/index.html">Next</a>')
    children_list = "\n".join(
        f'<li><a href="s{c - 1 - i * FANOUT}/index.html">Page {c}</a></li>' for c in children
    )
    paragraphs = "\n".join(
        "<p>" + " ".join(rng.choice(WORDS) for _ in range(rng.randint(60, 120))) + "</p>"
        for _ in range(rng.randint(4, 8))
    )
    return f"""<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Page {i}</title>
<link rel="stylesheet" href="/static/site.css">
<script src="/static/site.js"></script>
</head>
<body>
<header><img src="/static/logo.png" alt="logo"> <nav>{' | '.join(links)}</nav></header>
<main id="content">
<h1 id="top">Page {i}</h1>
<p><a href="#details">Details</a> <a href="index.html#top">Top</a></p>
{paragraphs}
<figure><img src="figure.png" alt="figure {i}"></figure>
<h2 id="details">Pages below</h2>
<ul>
{children_list}
</ul>
<p>See also <a href="https://example.org/reference/{i}">the reference</a>.</p>
</main>
</body>
</html>
"""


def generate(root, pages):
    rng = random.Random(pages)
    os.makedirs(os.path.join(root, "static"), exist_ok=True)
    with open(os.path.join(root, "static", "site.css"), "w") as out:
        out.write("body { font-family: sans-serif; }\n")
    with open(os.path.join(root, "static", "site.js"), "w") as out:
        out.write("document.documentElement.className = 'js';\n")
    with open(os.path.join(root, "static", "logo.png"), "wb") as out:
        out.write(PNG)
    for i in range(pages):
        here = os.path.join(root, directory(i).lstrip("/"))
        os.makedirs(here, exist_ok=True)
        with open(os.path.join(here, "index.html"), "w") as out:
            out.write(page(i, pages, rng))
        with open(os.path.join(here, "figure.png"), "wb") as out:
            out.write(PNG)


if __name__ == "__main__":
    generate(sys.argv[1], int(sys.argv[2]))
