"""The site of the window benchmark: a report of many lines, made as fast as a crawl
goes. The home page links to PAGES pages /pI.html; each page links to IMAGES images
/pI/imgJ.png, which are listed but never requested. The report: the header and its
empty line, one progress line per page and the home page, an empty line, the heading,
one result line per page and image, an empty line and the total line.
"""

import os
import sys


def report_lines(pages, images):
    return 2 + (pages + 1) + 1 + pages * (1 + images) + 2


def generate(root, pages, images):
    os.makedirs(root, exist_ok=True)
    with open(f"{root}/index.html", "w") as out:
        out.write("<html><body>\n")
        out.writelines(f'<a href="/p{i}.html">p</a>\n' for i in range(pages))
        out.write("</body></html>\n")
    for i in range(pages):
        with open(f"{root}/p{i}.html", "w") as out:
            out.write("<html><body>\n")
            out.writelines(f'<img src="/p{i}/img{j}.png">\n' for j in range(images))
            out.write("</body></html>\n")


if __name__ == "__main__":
    generate(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]))
