#!/usr/bin/env python3
"""Makes the README's picture of an HTML report: quorvel-scan --format html of a
made-up company site on a local server, opened in headless Chromium with one folder
open. Run by scripts/screenshots.sh:

    report_screenshot.py QUORVEL_SCAN PNG
"""

import http.server
import os
import subprocess
import sys
import tempfile
import threading

import report_page

ASSETS = ('<link rel="icon" href="/favicon.ico"><link rel="stylesheet" href="/static/site.css">'
          '<script src="/static/app.js"></script><img src="/static/logo.png">')


def page_body(path):
    """The page at `path`, or None for a page that does not exist."""
    links = []
    if path in ("/products/item-17.html", "/news/2024-11.html"):
        return None
    if path == "/":
        links = ["/about.html", "/contact.html", "/products/", "/news/", "/docs/"]
    elif path == "/products/":
        links = [f"/products/item-{i}.html" for i in range(1, 25)]
    elif path.startswith("/products/item-"):
        links = [f"/static/img/{path[15:-5]}.png"]
    elif path == "/news/":
        links = [f"/news/2024-{m:02d}.html" for m in range(1, 13)]
    elif path == "/docs/":
        links = [f"/docs/guide/{c}.{s}/" for c in range(1, 4) for s in range(1, 4)]
    elif not (path.endswith(".html") or path.endswith("/")):
        return None
    items = "".join(f'<li><a href="{link}">{link}</a></li>' for link in links)
    return (f"<html><head><title>示例公司</title>{ASSETS}</head><body><ul>{items}</ul>"
            '<a href="/">首页</a></body></html>')


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path.startswith("/static/") or self.path == "/favicon.ico":
            self.answer(200, "OK", b"x", "application/octet-stream")
            return
        body = page_body(self.path)
        if body is None:
            self.answer(404, "Not Found", b"", "text/html")
        else:
            self.answer(200, "OK", body.encode(), "text/html; charset=utf-8")

    def answer(self, status, reason, body, kind):
        self.send_response(status, reason)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    scan, picture = sys.argv[1], sys.argv[2]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        with tempfile.TemporaryDirectory() as folder:
            report = os.path.join(folder, "report.html")
            with open(report, "wb") as out:
                subprocess.run([scan, "--format", "html",
                                f"http://127.0.0.1:{server.server_port}/"], stdout=out)
            news = ("[...document.querySelectorAll('#tree .row')].find((r) => "
                    "r.children[1].textContent === 'news/').querySelector('.toggle').click()")
            result = report_page.open_report(report, [news], 1100, 980, picture)
    finally:
        server.shutdown()
    if result["problems"]:
        print("report_screenshot: " + "; ".join(result["problems"]), file=sys.stderr)
        return 1
    print(picture)
    return 0


if __name__ == "__main__":
    sys.exit(main())
