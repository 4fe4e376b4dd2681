"""Runs every comparison of bench/run and prints one table of medians and ratios.

Called by bench/run once the packages are there and the binaries built:

    compare.py BUILD_DIR [--rounds N] [--quick] [--only NAME[,NAME...]]

Each round runs every chosen comparison once, each comparison's commands one after
the other (ours, the peers, the floor), so that the samples of every command are spread
over the whole run alike. Before them, the files that the comparison's server serves are
read (see warm_files), so that the first command does not pay for bringing them back
into memory; and each round begins with the next command (see in_turn), so that none
is always the one that follows the comparison before. Every command is timed as a
whole process (its start included), with its peak RSS from wait4; the table shows the
medians over the rounds.
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import local_servers
import report_table
import sidebar_site
import synthetic_site
import window_site

# tools/report_page.py, which opens an HTML report in headless Chromium.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import report_page  # noqa: E402

PYTHON_DOCS = "/usr/share/doc/python3.11/html"
SCIPY_DOCS = "/usr/share/doc/python-scipy-doc/html"
# Not among the packages bench/run installs (500 MB): the row runs where it is installed.
RUST_DOCS = "/usr/share/doc/rust-doc/html"
ROW_NAMES = ["http-synthetic", "http-scipy", "http-python", "http-menus", "https", "latency", "latency-https",
             "latency-80", "latency-https-80", "ftp-pure-ftpd", "ftp-pyftpdlib",
             "ftp-latency-pure-ftpd", "ftp-latency-vsftpd", "ftp-latency-80-pure-ftpd",
             "ftp-latency-80-vsftpd", "links", "window", "html-report", "html-report-rust"]


class Sample:
    def __init__(self, seconds, rss_kib, status):
        self.seconds, self.rss_kib, self.status = seconds, rss_kib, status


def run_timed(command, out_path, err_path=os.devnull):
    """Runs a command to its end: its wall time from before the start of the process to
    after its end, its peak RSS and its exit status. The peak comes from GNU time: a
    process's peak RSS includes the process it was forked from until its exec, which
    would be this interpreter; GNU time's own is about 2 MiB."""
    rss_file = out_path + ".rss"
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        start = time.perf_counter()
        status = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss_file, *command],
                                stdout=out, stderr=err, stdin=subprocess.DEVNULL).returncode
        seconds = time.perf_counter() - start
    with open(rss_file) as rss:
        peak = int(rss.read().split()[-1])
    return Sample(seconds, peak, status)


def warm_files(root):
    """Reads every file under `root`, so that the page cache holds what a server is
    about to serve. Kernels that page out memory unused for a while (this machine's
    pages out what has not been touched for a minute) would otherwise make a round's
    first command wait for the disk, while the commands after it find the files in
    memory: a whole run's rounds are minutes apart."""
    for directory, _, files in os.walk(root):
        for name in files:
            try:
                with open(os.path.join(directory, name), "rb") as f:
                    while f.read(1 << 20):
                        pass
            except OSError:
                pass


def time_wait_sockets():
    """How many TCP sockets are in TIME_WAIT (state 06 of /proc/net/tcp and tcp6)."""
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as lines:
                count += sum(line.split()[3] == "06" for line in list(lines)[1:])
        except OSError:
            pass
    return count


def wait_for_time_wait(below=5000, at_most=65):
    """Waits until fewer than `below` sockets are in TIME_WAIT, at most `at_most` seconds
    (a TIME_WAIT lasts 60 s). wget's FTP download leaves tens of thousands (a data
    connection per file), their ports taken from the range that connect() picks local
    ports from: the next command's connections would search a crowded range, and fail
    once it is full."""
    deadline = time.time() + at_most
    while time_wait_sockets() >= below and time.time() < deadline:
        time.sleep(1)


def in_turn(commands, round_number):
    """The commands of a comparison in the order of a round: round 1 begins with the
    first, round 2 with the second, and so on. The first command of a round follows a
    different workload (the comparison before, the previous round's last), and on this
    machine a process that starts right after a long stretch of full load can take up to
    twice its usual time: taking turns spreads that over every command."""
    commands = list(commands)
    start = (round_number - 1) % len(commands)
    return commands[start:] + commands[:start]


class Context:
    def __init__(self, build, work, quick):
        self.build, self.work, self.quick = build, work, quick
        self.scan = f"{build}/cli/quorvel-scan"
        self.round = 1
        self.floor_fetch = f"{build}/bench/floor_fetch"
        self.ftp_bench = f"{build}/bench/ftp_bench"
        self.warnings = []
        self.children = local_servers.Children()
        self.cleanup_paths = [work]  # removed at the end, whatever happens

    def warn(self, text):
        self.warnings.append(text)
        print(f"  warning: {text}", flush=True)


class Row:
    """One comparison: its commands, run once per round, and their samples."""

    unit = ""

    def __init__(self, name, title):
        self.name, self.title = name, title
        self.samples = {}  # label -> [Sample]
        self.notes = []

    def add(self, label, sample):
        self.samples.setdefault(label, []).append(sample)
        print(f"  {self.name:15} {label:8} {sample.seconds:8.3f} s  "
              f"{sample.rss_kib / 1024:7.1f} MiB", flush=True)


class CrawlRow(Row):
    """A crawl by quorvel-scan beside `wget --spider -r` and the floor client, which
    makes the requests of our crawl, in its order, and nothing else."""

    unit = "pages/s"

    def __init__(self, name, title, url, root, nginx, tls_ca=None, wget=True,
                 latency_floors=False):
        super().__init__(name, title)
        self.url, self.root, self.nginx, self.tls_ca = url, root, nginx, tls_ca
        self.with_wget = wget
        self.latency_floors = latency_floors
        self.requests = []
        self.logged = {}  # label -> the access log's lines of each run

    def commands(self, ctx):
        ca = ["--cacert", self.tls_ca] if self.tls_ca else []
        yield "ours", [ctx.scan, *ca, self.url]
        if self.with_wget:
            spider = tempfile.mkdtemp(dir=ctx.work)
            yield "wget", ["wget", "-r", "-l", "inf", "-np", "-e", "robots=off", "--spider", "-q",
                           "-P", spider, self.url]
        yield "floor", [ctx.floor_fetch, *ca, self.list_file]
        if self.latency_floors:
            # The floor with each next connection opened while the current request runs,
            # and the one with connections set up whole (TLS included) ahead of the
            # requests.
            yield "floor-pre", [ctx.floor_fetch, "--preconnect", *ca, self.list_file]
            yield "floor-hs", [ctx.floor_fetch, "--prehandshake", *ca, self.list_file]

    def prepare(self, ctx):
        """One crawl with --json, not timed: the request list for the floor, the counts
        that every timed run is checked against, and the bytes of the addresses held."""
        ca = ["--cacert", self.tls_ca] if self.tls_ca else []
        report = f"{ctx.work}/{self.name}.jsonl"
        with open(report, "wb") as out:
            status = subprocess.run([ctx.scan, "--json", *ca, self.url], stdout=out).returncode
        entries, self.failed = [], 0
        for line in open(report, encoding="utf-8"):
            item = json.loads(line)
            if item["type"] == "request":
                self.requests.append(item["address"])
                self.failed += not item["ok"]
            elif item["type"] == "result":
                entries.append(item["entry"])
        self.entries, self.status = len(entries), status
        self.held_bytes = sum(len(a.encode()) for a in self.requests + entries)
        self.list_file = f"{ctx.work}/{self.name}.requests"
        with open(self.list_file, "w") as out:
            out.write("".join(a + "\n" for a in self.requests))
        self.work = len(self.requests)
        self.notes.append(f"{self.work} requests ({self.failed} failed), {self.entries} addresses "
                          f"found; addresses held {self.held_bytes / 2**20:.2f} MiB")
        if self.tls_ca:
            self.notes.append("CA file opened: " + ", ".join(
                f"{label} {ca_file_opens(ctx, command, self.tls_ca)} times"
                for label, command in self.commands(ctx) if label != "wget"))

    def run_round(self, ctx):
        warm_files(self.root)
        for label, command in in_turn(self.commands(ctx), ctx.round):
            offset = self.nginx.log_size()
            out = f"{ctx.work}/{self.name}.{label}.out"
            sample = run_timed(command, out, out + ".err")
            logged = self.nginx.lines_since(offset)
            self.add(label, sample)
            self.check(ctx, label, sample, out, logged)

    def check(self, ctx, label, sample, out, logged):
        requests = len(logged)
        self.logged.setdefault(label, []).append(logged)
        if label == "ours":
            text = open(out, encoding="utf-8", errors="replace").read()
            if sample.status != self.status or f"\n总计 {self.entries} 项\n" not in text:
                ctx.warn(f"{self.name}: ours ended with {sample.status} and not the prepared "
                         f"result of {self.entries} addresses")
        if label.startswith("floor"):
            summary = open(out).read()
            if not summary.startswith(f"{self.work} requests, {self.failed} failed"):
                ctx.warn(f"{self.name}: floor: {summary.strip()}")
        if (label == "ours" or label.startswith("floor")) and requests < self.work:
            ctx.warn(f"{self.name}: the server logged {requests} requests of {label}, "
                     f"fewer than {self.work}")

    def finish(self):
        for label, runs in self.logged.items():
            counts = sorted({len(r) for r in runs})
            text = f"requests logged by nginx, {label}: {'/'.join(map(str, counts))}"
            if self.tls_ca:
                reused = sum(line.split()[2] == "r" for r in runs for line in r)
                total = sum(len(r) for r in runs)
                protocols = sorted({line.split()[3] for r in runs for line in r})
                text += f"; TLS sessions resumed: {reused} of {total} ({', '.join(protocols)})"
            self.notes.append(text)


def ca_file_opens(ctx, command, ca_file):
    """How often a command opens the CA file (strace, not timed)."""
    trace = f"{ctx.work}/strace.out"
    subprocess.run(["strace", "-f", "--seccomp-bpf", "-qq", "-e", "trace=openat", "-o", trace,
                    *command], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    opened = [l for l in open(trace) if f'"{ca_file}"' in l and "= -1" not in l]
    return len(opened)


class FtpRow(Row):
    """An FTP walk by quorvel-scan beside lftp's find, wget's recursive download and the
    bare protocol client (TYPE A, PASV, LIST per directory, nothing else). Behind a round
    trip (`latency`), beside that client twice: waiting for every reply, and sending
    commands ahead where nothing needs their replies (ftp_bench --pipelined)."""

    unit = "directories/s"

    def __init__(self, name, title, port, tree, base, relative, tree_files, latency=False):
        super().__init__(name, title)
        self.port, self.tree, self.base, self.files = port, tree, base.rstrip("/"), tree_files
        self.url = f"ftp://127.0.0.1{self.base}/"
        self.directories = [self.base or "/"] + [f"{self.base}/{d}" for d in relative]
        self.work = len(self.directories)
        self.latency = latency

    def commands(self, ctx):
        port = str(self.port)
        yield "ours", [ctx.scan, "--ftp-port", port, self.url]
        if self.latency:
            yield "floor", [ctx.ftp_bench, "127.0.0.1", port, self.list_file]
            yield "floor-pipe", [ctx.ftp_bench, "--pipelined", "127.0.0.1", port, self.list_file]
            return
        yield "lftp", ["lftp", "-p", port, "-e", f"find {self.base or '/'}; quit", "127.0.0.1"]
        # wget's spider logs in again, asks SIZE and lists each file on its own: about
        # seven times slower here than fetching the (empty) files, so wget fetches them.
        self.download = tempfile.mkdtemp(dir=ctx.work)
        yield "wget", ["wget", "-r", "-l", "inf", "-np", "-q", "-P", self.download,
                       f"ftp://127.0.0.1:{port}{self.base}/"]
        yield "floor", [ctx.ftp_bench, "127.0.0.1", port, self.list_file]
        yield "walk", [ctx.ftp_bench, "--walk", port, self.url]

    def prepare(self, ctx):
        self.list_file = f"{ctx.work}/{self.name}.directories"
        with open(self.list_file, "w") as out:
            out.write("".join(d + "\n" for d in self.directories))
        report = f"{ctx.work}/{self.name}.jsonl"
        with open(report, "wb") as out:
            subprocess.run([ctx.scan, "--json", "--ftp-port", str(self.port), self.url],
                           stdout=out)
        entries, listings = [], []
        for line in open(report, encoding="utf-8"):
            item = json.loads(line)
            if item["type"] == "listing":
                listings.append(item["path"])
            elif item["type"] == "result":
                entries.append(item["entry"])
        if len(entries) != self.files or len(listings) != self.work:
            ctx.warn(f"{self.name}: the walk found {len(entries)} files in {len(listings)} "
                     f"listings, not {self.files} in {self.work}")
        self.held_bytes = sum(len(a.encode()) for a in entries + listings)
        self.notes.append(f"{self.work} directories, {self.files} files; paths held "
                          f"{self.held_bytes / 2**20:.2f} MiB")

    def run_round(self, ctx):
        warm_files(self.tree)
        for label, command in in_turn(self.commands(ctx), ctx.round):
            out = f"{ctx.work}/{self.name}.{label}.out"
            sample = run_timed(command, out, out + ".err")
            self.add(label, sample)
            text = open(out, encoding="utf-8", errors="replace").read()
            if label == "wget":
                fetched = sum(len(f) for _, _, f in os.walk(self.download))
                shutil.rmtree(self.download)
            wrong = {
                "ours": f"\n总计 {self.files} 项\n" not in text,
                "lftp": len(re.findall(r"file\d\.dat$", text, re.M)) != self.files,
                "floor": not text.startswith(f"{self.work} directories"),
                "floor-pipe": not text.startswith(f"{self.work} directories"),
                "walk": f", {self.files} files," not in text,
                "wget": label == "wget" and fetched != self.files,
            }.get(label, False)
            if wrong:
                ctx.warn(f"{self.name}: {label} gave an unexpected result: {text[-200:]!r}")
            if label == "wget":
                wait_for_time_wait()

    def finish(self):
        walk = self.samples.pop("walk", [])
        if walk:
            seconds = report_table.median([s.seconds for s in walk])
            self.notes.append(f"the same walk in process, without a report: {seconds:.3f} s")


class LinksRow(Row):
    """Link extraction on the corpus: ours beside libxml2's SAX parser and gumbo, in one
    process per round (bench/links_peers_bench.cpp)."""

    unit = "GB/s"

    def __init__(self):
        super().__init__("links", "Link extraction, Python 3.11 docs corpus")
        self.rates, self.links = {}, {}

    def prepare(self, ctx):
        self.command = [f"{ctx.build}/bench/links_peers_bench", "1"]

    def run_round(self, ctx):
        out = f"{ctx.work}/links.out"
        sample = run_timed(self.command, out, out + ".err")
        text = open(out).read()
        if sample.status != 0:
            ctx.warn(f"links: links_peers_bench ended with {sample.status}")
            return
        self.corpus = re.search(r"corpus: (\d+) pages, (\d+) bytes", text).groups()
        for name, rate, links in re.findall(r"^result (\S+) (\d+) (\d+)$", text, re.M):
            self.rates.setdefault(name, []).append(int(rate) / 1e9)
            self.links[name] = int(links)
            print(f"  links           {name:8} {int(rate) / 1e9:8.3f} GB/s  {links} links")

    def finish(self):
        if self.links:
            pages, size = self.corpus
            self.notes.append(f"corpus {pages} pages, {int(size) / 1e6:.1f} MB; links found: "
                              + ", ".join(f"{k} {v}" for k, v in self.links.items()))


class WindowRow(Row):
    """The window, offscreen, against the same scan through quorvel-scan
    (bench/window_bench.cpp), on a generated site served by nginx."""

    IMAGES = 49

    def __init__(self, pages, url, root):
        super().__init__("window", f"Window vs headless, {pages} pages x {self.IMAGES} images")
        self.pages, self.url, self.root = pages, url, root
        self.headless, self.window, self.blocks = [], [], []

    def prepare(self, ctx):
        lines = window_site.report_lines(self.pages, self.IMAGES)
        self.command = [f"{ctx.build}/bench/window_bench", "1", self.url, str(lines)]

    def run_round(self, ctx):
        warm_files(self.root)
        out = f"{ctx.work}/window.out"
        sample = run_timed(self.command, out, out + ".err")
        text = open(out).read()
        found = re.search(r"(\d+) lines .*headless ([\d.]+) s, window ([\d.]+) s .*"
                          r"longest UI block ([\d.]+) ms", text)
        if sample.status != 0 or not found:
            ctx.warn(f"window: window_bench ended with {sample.status}: {text!r}")
            return
        self.lines = int(found.group(1))
        self.headless.append(float(found.group(2)))
        self.window.append(float(found.group(3)))
        self.blocks.append(float(found.group(4)))
        print(f"  window          headless {self.headless[-1]:.3f} s, window {self.window[-1]:.3f} s, "
              f"longest UI block {self.blocks[-1]:.1f} ms")

    def finish(self):
        if self.window:
            self.notes.append(f"{self.lines} lines in the log")


class HtmlReportRow(Row):
    """The HTML report of a crawl: the same crawl with the log text and with
    --format html, the page's size against the bytes of the addresses it holds, and the
    time until headless Chromium has drawn its first level (tools/report_page.py, the
    page's own mark, from the start of the navigation)."""

    def __init__(self, name, title, url, root):
        super().__init__(name, title)
        self.url, self.root = url, root
        self.drawn, self.open_all, self.sizes = [], [], []

    def prepare(self, ctx):
        """One crawl with the log text, not timed: the result section's entries."""
        out = f"{ctx.work}/{self.name}.prepared"
        with open(out, "wb") as text:
            self.status = subprocess.run([ctx.scan, self.url], stdout=text).returncode
        log = open(out, encoding="utf-8").read()
        heading = "=== HTTP 结果 ===\n"
        section = log[log.index(heading) + len(heading):log.rindex("\n\n总计 ")]
        entries = section.split("\n")
        self.entries = len(entries)
        # The addresses as the result section lists them, a line each.
        self.address_bytes = sum(len(e.encode()) + 1 for e in entries)
        self.notes.append(f"{self.entries:,} addresses, {self.address_bytes / 1e6:.2f} MB as "
                          "the result section lists them")

    def run_round(self, ctx):
        warm_files(self.root)
        commands = [("txt", [ctx.scan, self.url]),
                    ("html", [ctx.scan, "--format", "html", self.url])]
        for label, command in in_turn(commands, ctx.round):
            # A browser takes a file for a page by its name.
            out = f"{ctx.work}/{self.name}.{label}"
            sample = run_timed(command, out, out + ".err")
            self.add(label, sample)
            if sample.status != self.status:
                ctx.warn(f"{self.name}: {label} ended with {sample.status}, not {self.status}")
            if label == "html":
                self.sizes.append(os.path.getsize(out))
                page = report_page.open_report(out, [
                    "(() => { const t = performance.now(); "
                    "document.getElementById('toggle-all').click(); "
                    "return performance.now() - t; })()",
                    "document.querySelector('[data-count=entries]').textContent"
                    ".replaceAll(',', '')"])
                self.drawn.append(page["drawn_ms"] / 1000)
                self.open_all.append(page["steps"][0] / 1000)
                if page["steps"][1] != str(self.entries) or page["problems"]:
                    ctx.warn(f"{self.name}: the page shows {page['steps'][1]} addresses, not "
                             f"{self.entries}; problems: {page['problems']}")
                print(f"  {self.name:15} drawn    {self.drawn[-1]:8.3f} s  "
                      f"{self.sizes[-1] / 1e6:.2f} MB, all opened in {self.open_all[-1]:.3f} s")

    def finish(self):
        if "html" in self.samples:
            text = report_table.median([s.rss_kib for s in self.samples["txt"]]) / 1024
            html = report_table.median([s.rss_kib for s in self.samples["html"]]) / 1024
            self.notes.append(f"peak RSS {html:.1f} MiB with the page, {text:.1f} MiB with the "
                              f"log text; all {self.entries:,} addresses opened (全部展开) in "
                              f"{report_table.median(self.open_all):.3f} s")


def build_rows(ctx, only):
    """The chosen comparisons, with the servers they need started."""
    def wanted(name):
        return not only or any(name == o or name.startswith(o + "-") for o in only)

    quick = ctx.quick
    synthetic_pages = 500 if quick else 5000
    latency_pages = 100 if quick else 500
    # At 80 ms a page costs four times as much: fewer pages keep each row within a few
    # minutes.
    slow_latency_pages = 25 if quick else 50
    ftp_directories = 200 if quick else 2000
    rows = []
    nginx = local_servers.Nginx(ctx.work)
    # (name, title, root, port, CA file, with wget) of each crawl, made once nginx runs
    http = []

    def synthetic(pages):
        root = f"{ctx.work}/site-{pages}"
        if not os.path.isdir(root):
            synthetic_site.generate(root, pages)
        return root

    if wanted("http-synthetic"):
        root = synthetic(synthetic_pages)
        http.append(("http-synthetic", f"HTTP, synthetic site of {synthetic_pages} pages", root,
                     nginx.add_site(root), None, True))
    if wanted("http-scipy"):
        http.append(("http-scipy", "HTTP, SciPy documentation", SCIPY_DOCS,
                     nginx.add_site(SCIPY_DOCS), None, True))
    if wanted("http-python"):
        http.append(("http-python", "HTTP, Python 3.11 documentation", PYTHON_DOCS,
                     nginx.add_site(PYTHON_DOCS), None, True))
    if wanted("http-menus"):
        menu_pages = 1000 if quick else 5000
        root = f"{ctx.work}/menus-{menu_pages}"
        sidebar_site.generate(root, menu_pages, 1000)
        # wget takes minutes over its many thousand links a page: the floor alone.
        http.append(("http-menus", f"HTTP, {menu_pages} pages deep, a 1,000-link menu on each",
                     root, nginx.add_site(root), None, False))
    tls_made = []

    def tls_files():
        """The CA and server files, made once for every HTTPS site."""
        if not tls_made:
            tls_made.append(local_servers.make_tls_files(ctx.work))
        return tls_made[0]

    if wanted("https"):
        tls = tls_files()
        root = synthetic(synthetic_pages)
        http.append(("https", f"HTTPS, synthetic site of {synthetic_pages} pages", root,
                     nginx.add_site(root, tls_files=tls), tls[0], False))
    # (name, title, root, port, CA file, round trip) of each crawl behind a round trip
    latency = []
    for round_trip, suffix, pages in ((20, "", latency_pages), (80, "-80", slow_latency_pages)):
        if wanted("latency" + suffix):
            root = synthetic(pages)
            latency.append(("latency" + suffix, f"HTTP + {round_trip} ms round trip, synthetic "
                            f"site of {pages} pages", root,
                            nginx.add_site(root, relative_redirects=True), None, round_trip))
        if wanted("latency-https" + suffix):
            tls = tls_files()
            root = synthetic(pages)
            latency.append(("latency-https" + suffix, f"HTTPS + {round_trip} ms round trip, "
                            f"synthetic site of {pages} pages", root,
                            nginx.add_site(root, relative_redirects=True, tls_files=tls), tls[0],
                            round_trip))
    # The HTML report: a synthetic site of 100,004 addresses (four a page: the page, two
    # anchors on it and its image), and the Rust documentation where it is installed.
    html_sites = []
    if wanted("html-report"):
        pages = 2500 if quick else 25000
        html_sites.append(("html-report", f"HTML report, synthetic site of {pages:,} pages",
                           synthetic(pages)))
    if wanted("html-report-rust"):
        if os.path.isdir(RUST_DOCS):
            html_sites.append(("html-report-rust", "HTML report, Rust documentation",
                               RUST_DOCS))
        else:
            ctx.warn(f"html-report-rust: {RUST_DOCS} is missing (apt-get install rust-doc)")
    html_sites = [(name, title, root, nginx.add_site(root)) for name, title, root in html_sites]
    window_port, window_pages = None, 400 if quick else 2000
    window_root = f"{ctx.work}/window-site"
    if wanted("window"):
        window_site.generate(window_root, window_pages, WindowRow.IMAGES)
        window_port = nginx.add_site(window_root)
    children = ctx.children
    if http or latency or window_port or html_sites:
        nginx.start(children)
    html_rows = [HtmlReportRow(name, title, f"http://127.0.0.1:{port}/", root)
                 for name, title, root, port in html_sites]
    for name, title, root, port, ca, wget in http:
        scheme = "https" if ca else "http"
        rows.append(CrawlRow(name, title, f"{scheme}://127.0.0.1:{port}/", root, nginx, ca, wget))
    for name, title, root, port, ca, round_trip in latency:
        proxy = local_servers.start_latency_proxy(children, ctx.work,
                                                  f"{ctx.build}/bench/latency_proxy", port,
                                                  round_trip)
        scheme = "https" if ca else "http"
        rows.append(CrawlRow(name, title, f"{scheme}://127.0.0.1:{proxy}/", root, nginx, ca,
                             wget=not ca, latency_floors=True))

    ftp_servers = [n for n in ("ftp-pure-ftpd", "ftp-pyftpdlib") if wanted(n)]
    # Behind a round trip, on trees of their own: (name, server, round trip, directories)
    ftp_latency = [(f"ftp-latency{suffix}-{server}", server, round_trip, directories)
                   for suffix, round_trip, directories in
                   (("", 20, 50 if quick else 200), ("-80", 80, 50))
                   for server in ("pure-ftpd", "vsftpd")
                   if wanted(f"ftp-latency{suffix}-{server}")]
    trees = {}

    def ftp_tree(directories):
        """A tree of that many directories, made once: (path, path as pure-ftpd names
        it, its directories)."""
        if directories not in trees:
            trees[directories] = local_servers.make_ftp_tree(ctx.work, directories)
            ctx.cleanup_paths.append(trees[directories][0])
        return trees[directories]

    servers = {}
    if "ftp-pure-ftpd" in ftp_servers or any(s == "pure-ftpd" for _, s, _, _ in ftp_latency):
        servers["pure-ftpd"] = local_servers.start_pure_ftpd(children, ctx.work)
    if any(s == "vsftpd" for _, s, _, _ in ftp_latency):
        servers["vsftpd"] = local_servers.start_vsftpd(children, ctx.work, ctx.build)
    if "ftp-pure-ftpd" in ftp_servers:
        tree, served_as, relative = ftp_tree(ftp_directories)
        rows.append(FtpRow("ftp-pure-ftpd", f"FTP, pure-ftpd, {len(relative)} directories",
                           servers["pure-ftpd"], tree, served_as, relative, 10 * len(relative)))
    if "ftp-pyftpdlib" in ftp_servers:
        tree, served_as, relative = ftp_tree(ftp_directories)
        port = local_servers.start_pyftpdlib(children, ctx.work, tree)
        rows.append(FtpRow("ftp-pyftpdlib", f"FTP, pyftpdlib, {len(relative)} directories",
                           port, tree, "/", relative, 10 * len(relative)))
    for name, server, round_trip, directories in ftp_latency:
        tree, served_as, relative = ftp_tree(directories)
        proxy = local_servers.start_latency_proxy(children, ctx.work,
                                                  f"{ctx.build}/bench/latency_proxy",
                                                  servers[server], round_trip, ftp=True)
        # vsftpd, started as an ordinary user, names paths from the file system's root.
        base = served_as if server == "pure-ftpd" else tree
        rows.append(FtpRow(name, f"FTP + {round_trip} ms round trip, {server}, "
                           f"{len(relative)} directories", proxy, tree, base, relative,
                           10 * len(relative), latency=True))
    if wanted("links"):
        rows.append(LinksRow())
    if window_port:
        rows.append(WindowRow(window_pages, f"http://127.0.0.1:{window_port}/", window_root))
    rows += html_rows
    return rows


def main():
    parser = argparse.ArgumentParser(prog="bench/run")
    parser.add_argument("build")
    parser.add_argument("--rounds", type=int)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--only", default="")
    args = parser.parse_args()
    if args.rounds is not None and args.rounds < 1:
        parser.error("--rounds must be at least 1")
    rounds = args.rounds or (1 if args.quick else 5)
    only = [o for o in args.only.split(",") if o]
    unknown = [o for o in only if not any(n == o or n.startswith(o + "-") for n in ROW_NAMES)]
    if unknown:
        parser.error(f"unknown comparison {', '.join(unknown)}; known: {', '.join(ROW_NAMES)}")

    work = tempfile.mkdtemp(prefix="quorvel-bench-")
    os.chmod(work, 0o755)  # nginx's worker reads the generated sites as another user
    ctx = Context(os.path.abspath(args.build), work, args.quick)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    started = time.time()
    load = os.getloadavg()[0]
    try:
        rows = build_rows(ctx, only)
        for row in rows:
            print(f"preparing {row.name}", flush=True)
            row.prepare(ctx)
        for round_number in range(1, rounds + 1):
            print(f"round {round_number} of {rounds}", flush=True)
            ctx.round = round_number
            for row in rows:
                row.run_round(ctx)
        for row in rows:
            row.finish()
    finally:
        ctx.children.stop_all()
        for path in ctx.cleanup_paths:
            shutil.rmtree(path, ignore_errors=True)
    print()
    print(report_table.render(rows, rounds=rounds, started=started, load=load,
                              end_load=os.getloadavg()[0], warnings=ctx.warnings))


if __name__ == "__main__":
    main()
